// Many processes start the library at the same moment, each creating and
// committing a set of its own: the configuration lock, held from start to
// stop, serialises them, so every process reads the file as the previous
// one left it and no update is lost. A process that cannot get the lock
// within its wait fails cleanly with result 1 and changes nothing.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../fuzz/set_snapshot.h"
#include "cert_set.h"
#include "platform/certutil.h"
#include "scratch.h"

namespace {

constexpr int kProcesses = 16;
constexpr int kIds = 5;

std::string id(int i) { return "c" + std::to_string(i); }

std::string properties() {
  std::string text;
  for (int i = 0; i < kIds; ++i) text += "[" + id(i) + "]\ntype=cert\n\n";
  return text;
}

enum ChildExit { kStartFailed = 2, kCreateFailed = 3, kEditFailed = 4, kCommitFailed = 5,
                 kNotConfirmed = 6, kBarrier = 7 };

// One process of the crowd: waits at the barrier, then starts (client mode
// through the certificate service, or server mode), creates set p<i> with
// one certificate, commits it and stops.
[[noreturn]] void one_process(int barrier_fd, int i, bool client) {
  char c;
  if (read(barrier_fd, &c, 1) != 0) _exit(kBarrier);
  close(barrier_fd);
  int rc = client ? cert_set_init(0) : cert_set_init_server(getuid());
  if (rc != 0) {
    std::fprintf(stderr, "process %d: start failed: %s\n", i,
                 cert_util_error_msg() ? cert_util_error_msg() : "");
    _exit(kStartFailed);
  }
  const std::string name = "p" + std::to_string(i);
  cert_set *set =
      cert_set_init_set(name.c_str(), "app", client ? "client" : "server", "crowd");
  if (set == nullptr) _exit(kCreateFailed);
  std::string cert = id(i % kIds);
  char *list[] = {cert.data(), nullptr};
  if (cert_set_insert_cert(set, list) != 0) _exit(kEditFailed);
  int status = 0;
  if (cert_set_write(nullptr, set, &status) != 0) {
    std::fprintf(stderr, "process %d: commit failed: %s\n", i,
                 cert_util_error_msg() ? cert_util_error_msg() : "");
    _exit(kCommitFailed);
  }
  if (client && status != 1) _exit(kNotConfirmed);
  cert_set_destroy();
  _exit(0);
}

class CrowdTest : public ::testing::TestWithParam<bool> {};

TEST_P(CrowdTest, EveryProcessesSetReachesTheFile) {
  const bool client = GetParam();
  rr_test::ScratchPrefix scratch;
  // Long enough for the whole crowd to pass the lock one by one.
  rr_test::ScopedEnv wait("CERT_LOCK_TIMEOUT_MS", "60000");
  scratch.write_properties(properties());
  scratch.write_cert_sets("# shared by every process\n[existing]\npath=app/server/crowd/99\n"
                          "cert=c0;\nuid=7\n");
  rr_test::ServiceProcess service(scratch);
  if (client) {
    ASSERT_TRUE(service.start()) << service.log();
  }

  int barrier[2];
  ASSERT_EQ(pipe(barrier), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(barrier[1]);
      one_process(barrier[0], i, client);
    }
    children.push_back(pid);
  }
  close(barrier[0]);
  close(barrier[1]);  // every child leaves the barrier at once

  for (int i = 0; i < kProcesses; ++i) {
    int wstatus = 0;
    ASSERT_EQ(waitpid(children[i], &wstatus, 0), children[i]);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
        << "process " << i << " ended with status " << wstatus;
  }

  ASSERT_EQ(cert_set_init_server(getuid()), 0);
  rr_fuzz::Snapshot all = rr_fuzz::snapshot();
  cert_set_destroy();
  EXPECT_EQ(all.size(), static_cast<size_t>(kProcesses + 1));
  ASSERT_EQ(all.count("existing"), 1u);
  EXPECT_EQ(all.at("existing").uid, 7u);
  std::vector<bool> index_used(kProcesses, false);
  const std::string prefix = std::string("app/") + (client ? "client" : "server") + "/crowd/";
  for (int i = 0; i < kProcesses; ++i) {
    const std::string name = "p" + std::to_string(i);
    ASSERT_EQ(all.count(name), 1u) << name << " was lost";
    const rr_fuzz::SetState &s = all.at(name);
    EXPECT_EQ(s.cert, rr_fuzz::MaybeList(std::vector<std::string>{id(i % kIds)}));
    EXPECT_EQ(s.uid, getuid());
    // Each process saw the sets committed before it: the indexes are
    // 0..n-1, each once.
    ASSERT_EQ(s.path.rfind(prefix, 0), 0u) << s.path;
    const int index = std::stoi(s.path.substr(prefix.size()));
    ASSERT_TRUE(index >= 0 && index < kProcesses) << s.path;
    EXPECT_FALSE(index_used[index]) << "index " << index << " given twice";
    index_used[index] = true;
    EXPECT_EQ(scratch.enabled_ids(s.path), std::vector<std::string>{id(i % kIds)}) << name;
  }
  EXPECT_EQ(scratch.switch_log_lines().size(), static_cast<size_t>(kProcesses));
  if (client) {
    EXPECT_EQ(service.stop(), 0) << service.log();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CrowdTest, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "client" : "server"; });

// A process that waits in vain for the lock gets result 1, records nothing
// in the registry and leaves the files alone; once the holder stops, the
// same process starts normally.
TEST(LockWait, RefusedStartFailsCleanlyAndChangesNothing) {
  rr_test::ScratchPrefix scratch;
  scratch.write_properties(properties());
  const std::string sets = "[held]\npath=app/server/held/0\ncert=c1;\nuid=3\n";
  scratch.write_cert_sets(sets);

  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    close(release[1]);
    if (cert_set_init_server(getuid()) != 0) _exit(kStartFailed);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(kBarrier);
    if (read(release[0], &c, 1) < 0) _exit(kBarrier);
    cert_set_destroy();
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the holder did not start";

  {
    rr_test::ScopedEnv wait("CERT_LOCK_TIMEOUT_MS", "200");
    cert_util_error_clear();
    EXPECT_EQ(cert_set_init(0), 1);
    EXPECT_EQ(cert_set_init_server(getuid()), 1);
    EXPECT_EQ(cert_util_error_code(), 0) << "a refused lock records no error";
    EXPECT_EQ(cert_set_size(), 0u);
    EXPECT_EQ(cert_set_lookup("held"), nullptr);
    EXPECT_EQ(cert_set_is_cert("c1"), 0);
    EXPECT_EQ(cert_set_init_set("new", "app", "server", "x"), nullptr);
    cert_set_destroy();
  }
  EXPECT_EQ(scratch.read_file(scratch.cert_set_conf()), sets);
  EXPECT_TRUE(scratch.switch_log_lines().empty());

  ASSERT_EQ(write(release[1], &c, 1), 1);
  close(release[1]);
  int wstatus = 0;
  ASSERT_EQ(waitpid(holder, &wstatus, 0), holder);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);

  ASSERT_EQ(cert_set_init_server(getuid()), 0);
  ASSERT_NE(cert_set_lookup("held"), nullptr);
  int status = -1;
  EXPECT_EQ(cert_set_write(nullptr, nullptr, &status), 0);
  cert_set_destroy();
  close(ready[0]);
}

}  // namespace
