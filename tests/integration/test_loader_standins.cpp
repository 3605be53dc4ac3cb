// Starting the real library on real files through the stand-in platform: the
// default locations below a scratch CERT_PREFIX, the stored form of ids, the
// configuration lock held from start to stop (also across a second start),
// and what a start records when it fails.
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cert_set.h"
#include "log_capture.h"
#include "platform/certutil.h"
#include "platform/glib_utils.h"
#include "scratch.h"

namespace {

using Strings = std::vector<std::string>;

Strings take_sorted(char **list) {
  Strings out;
  for (char **p = list; p && *p; ++p) out.emplace_back(*p);
  g_strfreev(list);
  std::sort(out.begin(), out.end());
  return out;
}

std::string encode(const char *id) {
  char *text = keyfile_encode(id);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// True when another open file description can take the configuration lock
// at this moment (flock locks conflict between descriptions, also within
// one process).
bool lock_is_free(const std::string &lock_file) {
  int fd = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

// Run as RR_CHILD_START=1, this program only tries a client start and exits
// with its result, before any test runs.
const bool kChildStart = [] {
  if (g_getenv("RR_CHILD_START") != nullptr) _exit(cert_set_init(0) == 0 ? 0 : 1);
  return false;
}();

// A start in a fresh process (this program again): its result, as another
// program on the device would meet it. A forked copy would share this
// process's lock and prove nothing.
int start_in_other_process() {
  // The resolved path, not /proc/self/exe itself: under a tool such as
  // valgrind that link names the tool, which refuses to be run that way.
  char *self = g_file_read_link("/proc/self/exe", nullptr);
  if (self == nullptr) {
    ADD_FAILURE() << "cannot resolve /proc/self/exe";
    return -1;
  }
  char *argv[] = {self, nullptr};
  char **envp = g_environ_setenv(g_get_environ(), "RR_CHILD_START", "1", TRUE);
  int status = -1;
  GError *error = nullptr;
  gboolean ran = g_spawn_sync(nullptr, argv, envp, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                              nullptr, nullptr, nullptr, &status, &error);
  g_strfreev(envp);
  g_free(self);
  if (!ran) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LoaderStandins : public ::testing::Test {
 protected:
  void SetUp() override { cert_util_error_clear(); }

  void TearDown() override {
    cert_set_destroy();
    cert_util_error_clear();
  }

  static void write(const std::string &path, const std::string &text) {
    ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
  }

  rr_test::ScratchPrefix scratch_;
  // Short enough that a lock the process could not take again shows as a
  // refused start instead of a long wait.
  rr_test::ScopedEnv lock_timeout_{"CERT_LOCK_TIMEOUT_MS", "300"};
  const std::string properties_ = scratch_.properties_conf();
  const std::string cert_sets_ = scratch_.cert_set_conf();
  const std::string lock_file_ = scratch_.lock_file();

  void write_inventory() {
    write(properties_, "# installed certificates\n[" + encode("Device Cert/1") +
                           "]\ntype=cert\n[" + encode("c2") + "]\ntype=cert\n[" +
                           encode("Root CA;2") + "]\ntype=ca\n[" + encode("peer=3") +
                           "]\ntype=trusted\n");
  }

};

TEST_F(LoaderStandins, LoadsBothFilesFromTheDefaultLocations) {
  EXPECT_EQ(std::string(cert_util_get_cert_set_conf_full()), cert_sets_);
  EXPECT_EQ(std::string(cert_util_get_properties_conf_full()), properties_);
  write_inventory();
  write(cert_sets_, "[web]\npath=web/server/https/0\ncert=" + encode("Device Cert/1") +
                        "\nca=" + encode("Root CA;2") + "\ntrusted=\nuid=1000\n"
                        "[event client]\npath=event/client/http/0\nca=" +
                        encode("Root CA;2") + "\nuid=-2\n[skipped]\ncert=c2\n");
  LogCapture log;
  ASSERT_EQ(cert_set_init(0), 0);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(cert_util_error_code(), 0);

  EXPECT_EQ(take_sorted(cert_set_names()), (Strings{"event client", "web"}));
  EXPECT_EQ(take_sorted(cert_set_get_all_cert_ids()), (Strings{"Device Cert/1", "c2"}));
  EXPECT_EQ(cert_set_is_ca("Root CA;2"), 1);
  EXPECT_EQ(cert_set_is_trusted("peer=3"), 1);
  EXPECT_EQ(cert_set_is_cert("Root CA;2"), 0);

  cert_set *web = cert_set_lookup("web");
  ASSERT_NE(web, nullptr);
  EXPECT_STREQ(web->path, "web/server/https/0");
  ASSERT_NE(web->cert, nullptr);
  EXPECT_STREQ(web->cert[0], "Device Cert/1");
  EXPECT_EQ(web->cert[1], nullptr);
  ASSERT_NE(web->trusted, nullptr);
  EXPECT_EQ(web->trusted[0], nullptr);
  EXPECT_EQ(web->uid, 1000u);
  cert_set *client = cert_set_lookup("event client");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->cert, nullptr);
  EXPECT_EQ(client->uid, 4294967294u);
}

TEST_F(LoaderStandins, LockIsHeldFromStartToStop) {
  write_inventory();
  write(cert_sets_, "[web]\npath=web/server/https/0\n");
  ASSERT_EQ(cert_set_init_server(0), 0);
  EXPECT_FALSE(lock_is_free(lock_file_));
  EXPECT_EQ(start_in_other_process(), 1) << "another process must not start meanwhile";
  cert_set_destroy();
  EXPECT_TRUE(lock_is_free(lock_file_));
  EXPECT_EQ(start_in_other_process(), 0);
}

// A second start takes the lock again on the handle that holds it: it does
// not wait on itself, and one stop releases everything.
TEST_F(LoaderStandins, SecondStartReusesTheHeldLock) {
  write_inventory();
  write(cert_sets_, "[web]\npath=web/server/https/0\n");
  ASSERT_EQ(cert_set_init(0), 0);

  write(properties_, "[" + encode("new") + "]\ntype=cert\n");
  write(cert_sets_, "[other]\npath=other/client/x/0\ncert=" + encode("new") + "\n");
  ASSERT_EQ(cert_set_init_server(7), 0) << (cert_util_error_msg() ? cert_util_error_msg() : "");
  EXPECT_EQ(take_sorted(cert_set_names()), (Strings{"other"}));
  EXPECT_EQ(take_sorted(cert_set_get_all_cert_ids()), (Strings{"new"}));
  EXPECT_EQ(cert_set_is_ca("Root CA;2"), 0);
  EXPECT_FALSE(lock_is_free(lock_file_));

  // A second start that fails keeps the lock too.
  g_unlink(properties_.c_str());
  LogCapture log;
  EXPECT_EQ(cert_set_init(0), 1);
  EXPECT_EQ(log.messages().size(), 2u);
  EXPECT_FALSE(lock_is_free(lock_file_));
  EXPECT_EQ(take_sorted(cert_set_names()), (Strings{"other"}));

  cert_set_destroy();
  EXPECT_TRUE(lock_is_free(lock_file_));
}

TEST_F(LoaderStandins, LockHeldElsewhereRefusesTheStartSilently) {
  write_inventory();
  write(cert_sets_, "[web]\npath=web/server/https/0\n");
  int fd = open(lock_file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  LogCapture log;
  EXPECT_EQ(cert_set_init(0), 1);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(cert_util_error_code(), 0);
  EXPECT_EQ(cert_set_size(), 0u);
  cert_set_destroy();  // nothing to release
  close(fd);
  EXPECT_EQ(cert_set_init(0), 0);
  EXPECT_EQ(cert_set_size(), 1u);
}

TEST_F(LoaderStandins, FailedStartsRecordTheirMessage) {
  struct Case {
    const char *name;
    bool properties, cert_sets;  // which files exist
    const char *cert_set_text;
    Strings logged;              // {P}/{C}: the paths
    int result;
  };
  const std::vector<Case> cases = {
      {"properties missing", false, true, "[web]\npath=a/client/b/0\n",
       {"Failed to open file '{P}', 4 No such file or directory",
        "Error while reading conf file"},
       1},
      {"cert-set configuration missing", true, false, "",
       {"Failed to open file '{C}', 4 No such file or directory"}, 1},
      {"element not decodable", true, true, "[web]\npath=a/client/b/0\ncert=%zz\n",
       {"Error decoding conf file"}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_unlink(properties_.c_str());
    g_unlink(cert_sets_.c_str());
    if (c.properties) write_inventory();
    if (c.cert_sets) write(cert_sets_, c.cert_set_text);
    LogCapture log;
    EXPECT_EQ(cert_set_init(0), c.result);
    Strings logged;
    for (std::string text : c.logged) {
      for (auto [mark, value] : {std::pair{std::string("{P}"), properties_},
                                 std::pair{std::string("{C}"), cert_sets_}}) {
        if (size_t at = text.find(mark); at != std::string::npos)
          text.replace(at, mark.size(), value);
      }
      logged.push_back(text);
    }
    EXPECT_EQ(log.messages(), logged);
    EXPECT_TRUE(log.all_plain_warnings());
    EXPECT_EQ(cert_util_error_code(), 1);
    ASSERT_NE(cert_util_error_msg(), nullptr);
    EXPECT_EQ(std::string(cert_util_error_msg()), logged.back());
    cert_set_destroy();
    EXPECT_TRUE(lock_is_free(lock_file_));

    // With an error recorded already, the next failure leaves it in place.
    EXPECT_EQ(cert_set_init(0), c.result);
    EXPECT_EQ(std::string(cert_util_error_msg()), logged.back());
    cert_set_destroy();
    cert_util_error_clear();
  }
}

}  // namespace
