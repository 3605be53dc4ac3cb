// A server process that commits a known sequence of states (one set edited
// on every commit, a new set created on every tenth) is killed with SIGKILL
// at random moments, over and over, on the real stand-ins: the real lock
// file, the real certificate library, the real file system.
//
// After every kill the cert-set configuration must start and hold exactly
// one of the committed states (or the initial one); that state is at least
// the last one whose commit returned 0 and at most one further (the commit
// in flight). Whatever the killed process left behind (the lock file, a
// temporary file of an interrupted rewrite, a set directory without its
// set) must not keep the next process from starting and committing, and
// leftovers must not pile up: at most the one temporary file of the rewrite
// that was cut off.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../../platform/glibutils/id_encoding.h"
#include "../fuzz/set_snapshot.h"
#include "cert_set.h"
#include "platform/certutil.h"
#include "scratch.h"

namespace {

constexpr int kBaseSets = 1500;  // makes every rewrite take a while
constexpr int kIds = 7;
constexpr int kCycles = 200;
constexpr auto kTimeBudget = std::chrono::seconds(60);

// Ids with a separator and a space, so the stored form is the encoded one.
std::string id(int i) { return "dev/cert " + std::to_string(i); }

std::string encoded(const std::string &plain) {
  char *e = rr_platform::id_encode(plain.c_str());
  std::string out = e;
  g_free(e);
  return out;
}

std::string properties() {
  std::string text;
  for (int i = 0; i < kIds; ++i) text += "[" + encoded(id(i)) + "]\ntype=cert\n\n";
  return text;
}

std::string initial_sets() {
  std::string text = "# certificate sets of the device\n\n";
  for (int i = 0; i < kBaseSets; ++i) {
    text += "[base" + std::to_string(i) + "]\npath=base/server/b" + std::to_string(i) +
            "/0\ncert=" + encoded(id(i % kIds)) + ";\nuid=" + std::to_string(2000 + i) +
            "\n\n";
  }
  return text + "[counter]\npath=counter/server/c/0\ncert=" + encoded(id(0)) + ";\nuid=0\n";
}

// The registry after the commit that set the counter to |k|.
rr_fuzz::Snapshot expected_state(unsigned k, unsigned owner) {
  rr_fuzz::Snapshot s;
  for (int i = 0; i < kBaseSets; ++i) {
    rr_fuzz::SetState b;
    b.path = "base/server/b" + std::to_string(i) + "/0";
    b.uid = 2000 + i;
    b.cert = std::vector<std::string>{id(i % kIds)};
    s["base" + std::to_string(i)] = b;
  }
  rr_fuzz::SetState c;
  c.path = "counter/server/c/0";
  c.uid = k;
  c.cert = std::vector<std::string>{id(k % kIds)};
  s["counter"] = c;
  for (unsigned j = 10; j <= k; j += 10) {
    rr_fuzz::SetState n;
    n.path = "new/server/n/" + std::to_string(j / 10 - 1);
    n.uid = owner;
    s["n" + std::to_string(j)] = n;
  }
  return s;
}

// Exit codes of the committing child when it stops on its own.
enum ChildExit { kStartFailed = 2, kCommitFailed = 3, kEditFailed = 4, kCreateFailed = 5 };

// The committing process: goes on from the state it finds, reporting the
// counter of every commit that returned 0 through |report_fd|, until killed.
[[noreturn]] void commit_forever(int report_fd, unsigned owner) {
  if (cert_set_init_server(owner) != 0) _exit(kStartFailed);
  cert_set *counter = cert_set_lookup("counter");
  if (counter == nullptr) _exit(kStartFailed);
  for (unsigned k = counter->uid + 1;; ++k) {
    cert_set *before = cert_set_copy_set(counter);
    std::string next = id(k % kIds);
    char *list[] = {next.data(), nullptr};
    if (cert_set_insert_cert(counter, list) != 0) _exit(kEditFailed);
    counter->uid = k;
    if (k % 10 == 0 &&
        cert_set_init_set(("n" + std::to_string(k)).c_str(), "new", "server", "n") == nullptr)
      _exit(kCreateFailed);
    int status = 0;
    if (cert_set_write(before, counter, &status) != 0) _exit(kCommitFailed);
    cert_set_destroy_set(before);
    uint32_t done = k;
    if (write(report_fd, &done, sizeof done) != sizeof done) _exit(kCommitFailed);
  }
}

std::set<std::string> files_in(const std::string &dir) {
  std::set<std::string> out;
  if (GDir *d = g_dir_open(dir.c_str(), 0, nullptr)) {
    while (const char *name = g_dir_read_name(d)) out.insert(name);
    g_dir_close(d);
  }
  return out;
}

TEST(CrashConsistency, SigkillAtRandomMomentsNeverLosesACommittedState) {
  rr_test::ScratchPrefix scratch;
  scratch.write_properties(properties());
  scratch.write_cert_sets(initial_sets());
  scratch.make_set_dir("counter/server/c/0");
  const unsigned owner = getuid();
  const std::string conf_dir = scratch.at("etc/certs");
  const std::set<std::string> own_files = {"cert_set.conf", "cert_properties.conf",
                                           "cert_set.conf.lock"};
  // The name a rewrite writes its new text under before renaming it.
  const std::string temporary = "cert_set.conf.tmp";

  // The kill moments are spread over a few starts and commits as long as
  // they take in this build (sanitizers make them several times slower).
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(cert_set_init_server(owner), 0);
  int calibration_status = 0;
  ASSERT_EQ(cert_set_write(nullptr, nullptr, &calibration_status), 0);
  cert_set_destroy();
  const unsigned round_us = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
          .count());

  std::mt19937 rng(20240611);
  const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
  int cycles = 0;
  unsigned commits = 0, killed_in_flight = 0;
  size_t most_leftovers = 0;
  unsigned cycles_with_leftover = 0;
  std::string a_leftover;
  unsigned confirmed = 0;  // counter of the last commit that returned 0
  for (; cycles < kCycles && std::chrono::steady_clock::now() < deadline; ++cycles) {
    SCOPED_TRACE("cycle " + std::to_string(cycles));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      commit_forever(fds[1], owner);
    }
    close(fds[1]);
    // Mostly during commits; now and then while the child is still starting.
    const unsigned delay_us =
        cycles % 10 == 0 ? rng() % (round_us / 2 + 1) : round_us + rng() % (4 * round_us + 1);
    g_usleep(delay_us);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    uint32_t k = 0;
    while (read(fds[0], &k, sizeof k) == sizeof k) {
      ++commits;
      confirmed = k;
    }
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(wstatus))
        << "the committing process stopped by itself with exit code "
        << (WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);

    // A fresh start takes the lock the killed process held and loads the
    // file, which holds one whole committed state.
    ASSERT_EQ(cert_set_init_server(owner), 0)
        << (cert_util_error_msg() ? cert_util_error_msg() : "");
    rr_fuzz::Snapshot now = rr_fuzz::snapshot();
    ASSERT_EQ(now.count("counter"), 1u);
    const unsigned found = now.at("counter").uid;
    ASSERT_GE(found, confirmed) << "a commit that returned 0 was lost";
    ASSERT_LE(found, confirmed + 1) << "a state that was never committed";
    if (found == confirmed + 1) ++killed_in_flight;
    confirmed = found;
    ASSERT_TRUE(now == expected_state(found, owner))
        << "the file holds no committed state (counter " << found << ")";

    // However often rewrites are cut off, at most the one temporary file of
    // the rewrite in flight is left beside the configuration, and the next
    // commit removes it.
    size_t leftovers = 0;
    for (const std::string &f : files_in(conf_dir)) {
      if (own_files.count(f) != 0) continue;
      ++leftovers;
      a_leftover = f;
      EXPECT_EQ(f, temporary) << "an unexpected file beside the configuration";
    }
    most_leftovers = std::max(most_leftovers, leftovers);
    if (leftovers != 0) {
      ++cycles_with_leftover;
      int status = -1;
      ASSERT_EQ(cert_set_write(nullptr, nullptr, &status), 0);
      EXPECT_EQ(files_in(conf_dir), own_files) << "the commit left a file behind";
    }
    cert_set_destroy();
  }
  EXPECT_LE(most_leftovers, 1u);

  // After all that, an ordinary start, commit and restart still work.
  ASSERT_EQ(cert_set_init_server(owner), 0);
  rr_fuzz::Snapshot last = rr_fuzz::snapshot();
  int status = -1;
  EXPECT_EQ(cert_set_write(nullptr, nullptr, &status), 0);
  cert_set_destroy();
  ASSERT_EQ(cert_set_init_server(owner), 0);
  EXPECT_TRUE(rr_fuzz::snapshot() == last);
  cert_set_destroy();
  EXPECT_EQ(files_in(conf_dir), own_files);

  EXPECT_GT(commits, 0u) << "no commit finished before a kill: the delays are too short";
  std::printf("crash consistency: %d kill cycles, %u commits confirmed, %u kills "
              "between a rewrite and its confirmation, final counter %u, at most %zu "
              "files left beside the configuration (after %u kills)%s%s\n",
              cycles, commits, killed_in_flight, confirmed, most_leftovers,
              cycles_with_leftover,
              a_leftover.empty() ? "" : ", e.g. ", a_leftover.c_str());
  RecordProperty("kill_cycles", cycles);
  RecordProperty("commits", static_cast<int>(commits));
}

}  // namespace
