// The certificate stand-in (libcert.so.1): a switch shows as an entry in the
// set directory and a line in the switch log, fails visibly when it cannot
// be applied, and never reaches outside the certificate root.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/cert.h"
#include "scratch.h"

namespace {

class CertSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override { scratch_.make_set_dir(kPath); }
  static constexpr const char *kPath = "event/client/http/0";
  rr_test::ScratchPrefix scratch_;
};

TEST_F(CertSwitchTest, EnableAndDisableShowInTheSetDirectoryAndTheLog) {
  EXPECT_EQ(cert_enable("server-cert", kPath), 0);
  EXPECT_EQ(cert_enable("root ca", kPath), 0);
  EXPECT_EQ(scratch_.enabled_ids(kPath), (std::vector<std::string>{"root ca", "server-cert"}));
  // The entry holds the id for a person to read.
  EXPECT_EQ(scratch_.read_file(scratch_.cert_root() + kPath + "/server-cert.cert"), "server-cert\n");
  // Switching on twice keeps one entry; switching off what is off succeeds.
  EXPECT_EQ(cert_enable("server-cert", kPath), 0);
  EXPECT_EQ(cert_disable("server-cert", kPath), 0);
  EXPECT_EQ(cert_disable("server-cert", kPath), 0);
  EXPECT_EQ(scratch_.enabled_ids(kPath), (std::vector<std::string>{"root ca"}));

  std::vector<std::string> log = scratch_.switch_log_lines();
  ASSERT_EQ(log.size(), 5u);
  const char *expected[] = {
      " on id=\"server-cert\" set=\"event/client/http/0\" ok",
      " on id=\"root ca\" set=\"event/client/http/0\" ok",
      " on id=\"server-cert\" set=\"event/client/http/0\" ok",
      " off id=\"server-cert\" set=\"event/client/http/0\" ok",
      " off id=\"server-cert\" set=\"event/client/http/0\" ok",
  };
  for (size_t i = 0; i < log.size(); ++i) {
    // "<UTC time> <rest>": the time comes first and ends in Z.
    size_t space = log[i].find(' ');
    ASSERT_NE(space, std::string::npos);
    EXPECT_EQ(log[i][space - 1], 'Z') << log[i];
    EXPECT_EQ(log[i].substr(space), expected[i]);
  }
}

TEST_F(CertSwitchTest, AnyIdMakesOneEntryAndOneLogLine) {
  const std::vector<std::string> ids = {
      ".", "..", "a/b", "../../outside", "line\nforged 2024 on id=\"x\"", "\"quote\\", "",
      "\xff\x01", std::string(60, '%'),
  };
  for (const std::string &id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(cert_enable(id.c_str(), kPath), 0);
  }
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(scratch_.enabled_ids(kPath), sorted);
  EXPECT_EQ(scratch_.switch_log_lines().size(), ids.size());
  // Nothing landed beside the set directory.
  std::vector<std::string> siblings;
  GDir *dir = g_dir_open((scratch_.cert_root() + "event/client/http").c_str(), 0, nullptr);
  ASSERT_NE(dir, nullptr);
  while (const char *name = g_dir_read_name(dir)) siblings.emplace_back(name);
  g_dir_close(dir);
  EXPECT_EQ(siblings, (std::vector<std::string>{"0"}));
  for (const std::string &id : ids) EXPECT_EQ(cert_disable(id.c_str(), kPath), 0);
  EXPECT_TRUE(scratch_.enabled_ids(kPath).empty());
}

TEST_F(CertSwitchTest, SwitchesThatCannotBeAppliedFailAndAreLoggedAsFailed) {
  g_mkdir_with_parents(scratch_.at("outside").c_str(), 0755);
  ASSERT_EQ(symlink(scratch_.at("outside").c_str(), (scratch_.cert_root() + "linked").c_str()), 0);
  struct Case {
    const char *path;
    bool off_ok;  // switching off succeeds: nothing can be on there
    const char *why;
  };
  const Case cases[] = {
      {"event/client/http/7", true, "no set directory (e.g. torn down)"},
      {"linked", false, "the set directory is a link"},
      {"linked/sub", false, "a link on the way"},
      {"../../../outside", false, "'..' components"},
      {"/tmp", false, "an absolute path"},
      {"", false, "no path"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_NE(cert_enable("x", c.path), 0);
    EXPECT_EQ(cert_disable("x", c.path) == 0, c.off_ok);
  }
  std::vector<std::string> log = scratch_.switch_log_lines();
  ASSERT_EQ(log.size(), 2 * std::size(cases));
  for (size_t i = 0; i < log.size(); ++i) {
    bool ok = i % 2 == 1 && cases[i / 2].off_ok;
    EXPECT_EQ(log[i].substr(log[i].size() - (ok ? 3 : 7)), ok ? " ok" : " failed") << log[i];
  }
  // Nothing was written outside the root.
  GDir *dir = g_dir_open(scratch_.at("outside").c_str(), 0, nullptr);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(g_dir_read_name(dir), nullptr);
  g_dir_close(dir);
  EXPECT_NE(cert_enable(nullptr, kPath), 0);
  EXPECT_NE(cert_enable("x", nullptr), 0);
}

// The set directory belongs to the set's owner, who can leave anything at
// the name an entry is written under before it is renamed into place. The
// switch must neither write through it nor wait on it.
TEST_F(CertSwitchTest, LeftoversAtTheTemporaryNameAreNeitherFollowedNorWaitedFor) {
  const std::string dir = scratch_.cert_root() + kPath + "/";
  const std::string outside = scratch_.at("outside.txt");
  scratch_.write_file("outside.txt", "keep\n");
  struct Case {
    const char *id;
    std::function<int(const std::string &)> plant;
    const char *why;
  };
  const Case cases[] = {
      {"fifo", [](const std::string &t) { return mkfifo(t.c_str(), 0600); },
       "a named pipe, which would block the writer"},
      {"hard", [&](const std::string &t) { return link(outside.c_str(), t.c_str()); },
       "a hard link to a file outside the root"},
      {"soft", [&](const std::string &t) { return symlink(outside.c_str(), t.c_str()); },
       "a symbolic link to a file outside the root"},
      {"stale", [](const std::string &t) { return g_file_set_contents(t.c_str(), "x", 1, nullptr) ? 0 : -1; },
       "a file left by an interrupted switch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    const std::string temp = dir + "." + c.id + ".cert.tmp";
    ASSERT_EQ(c.plant(temp), 0);
    // In a child with an alarm: a switch that hangs fails here instead of
    // hanging the test.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(5);
      _exit(cert_enable(c.id, kPath) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(scratch_.read_file(dir + c.id + ".cert"), std::string(c.id) + "\n");
    struct stat st;
    EXPECT_NE(lstat(temp.c_str(), &st), 0) << "the temporary name is left";
  }
  EXPECT_EQ(scratch_.read_file(outside), "keep\n");
}

TEST_F(CertSwitchTest, UnwritableLogFailsTheSwitch) {
  rr_test::ScopedEnv log("CERT_SWITCH_LOG", scratch_.at("no/such/dir/switch.log"));
  EXPECT_NE(cert_enable("x", kPath), 0);
  // The entry itself was made; the caller learns the switch is not recorded.
  EXPECT_EQ(scratch_.enabled_ids(kPath), (std::vector<std::string>{"x"}));
}

}  // namespace
