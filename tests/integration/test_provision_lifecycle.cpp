// A set's life on the real stand-ins: created with its directory, committed,
// found again after a restart and torn down, in the server and through the
// certificate service, as root and as an ordinary user.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../common/file_stat.h"
#include "cert_set.h"
#include "log_capture.h"
#include "platform/certutil.h"
#include "scratch.h"

namespace {

constexpr const char kProperties[] =
    "[c1]\ntype=cert\n\n[a1]\ntype=ca\n\n[a2]\ntype=ca\n\n[t1]\ntype=trusted\n";

using rr_test::chown_tree;
using rr_test::lstat_of;
using rr_test::Stat;

std::string owner_text(const Stat &st) {
  if (!st.exists) return "missing";
  char mode[8];
  g_snprintf(mode, sizeof mode, "%04o", st.mode);
  return std::to_string(st.uid) + ":" + std::to_string(st.gid) + " " + mode;
}

std::string owner_text(uid_t uid, gid_t gid, const char *mode) {
  return std::to_string(uid) + ":" + std::to_string(gid) + " " + mode;
}

std::string joined(const std::vector<std::string> &v) {
  std::string out;
  for (const auto &s : v) out += s + "|";
  return out;
}

bool has_group(const std::string &conf_text, const std::string &group) {
  return conf_text.find("[" + group + "]\n") != std::string::npos;
}

// Runs |body| in a child process that has become the user nobody; the text
// the body returns comes back to the caller. Only for tests run as root.
std::string run_as_nobody(const std::function<std::string()> &body) {
  const passwd *pw = getpwnam("nobody");
  if (pw == nullptr) return "no user nobody";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    std::string text = body();
    if (write(out[1], text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed: " + std::to_string(status) + " " + text;
  return text;
}

class ProvisionLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_set_destroy();
    cert_util_error_clear();
    scratch_.write_properties(kProperties);
    scratch_.write_cert_sets("# sets of this device\n[web]\npath=web/server/https/0\ncert=c1\n");
  }
  void TearDown() override {
    cert_set_destroy();
    cert_util_error_clear();
  }

  std::string set_dir(const std::string &set_path) const {
    return scratch_.cert_root() + set_path;
  }

  // Creates "ev" (event/client/http) and "plain" (web/client/ftp), commits
  // the first, restarts and tears it down again, in server mode as the
  // calling user. The outcome comes back as text, so that it can be
  // produced in a process of another user.
  std::string server_life() {
    const uid_t me = getuid();
    std::string out;
    if (cert_set_init_server(me) != 0) return "start failed";
    LogCapture log;
    cert_set *ev = cert_set_init_set("ev", "event", "client", "http");
    cert_set *plain = cert_set_init_set("plain", "web", "client", "ftp");
    if (ev == nullptr || plain == nullptr) return "create failed";
    out += "created " + std::string(ev->path) + " " + plain->path + "; uid " +
           std::to_string(ev->uid) + "\n";
    out += "log " + joined(log.messages()) + "\n";
    out += "function dir " + owner_text(lstat_of(set_dir("event/client/http"))) + "\n";
    out += "set dir " + owner_text(lstat_of(set_dir(ev->path))) + "\n";
    out += "plain dir " + owner_text(lstat_of(set_dir(plain->path))) + "\n";
    log.clear();

    int status = -1;
    const int rc = cert_set_write(nullptr, ev, &status);
    out += "commit " + std::to_string(rc) + " status " + std::to_string(status) + "\n";
    out += "enabled " + joined(scratch_.enabled_ids("event/client/http/0")) + "\n";
    const std::string conf = scratch_.read_file(scratch_.cert_set_conf());
    out += std::string("file has ev ") + (has_group(conf, "ev") ? "yes" : "no") +
           ", plain " + (has_group(conf, "plain") ? "yes" : "no") + "\n";

    // A new start finds the set as it was committed.
    cert_set_destroy();
    if (cert_set_init_server(me) != 0) return out + "restart failed";
    cert_set *found = cert_set_lookup("ev");
    if (found == nullptr) return out + "not found after restart";
    char **ca = cert_set_get_ca(found);
    std::vector<std::string> ids;
    for (char **p = ca; p && *p; ++p) ids.emplace_back(*p);
    g_strfreev(ca);
    std::sort(ids.begin(), ids.end());
    out += "restarted " + std::string(found->path) + " ca " + joined(ids) + "\n";

    const int exit_rc = cert_set_exit_flexible_set(&found);
    out += "exit " + std::to_string(exit_rc) + (found == nullptr ? " cleared" : " kept") +
           "; lookup " + (cert_set_lookup("ev") ? "found" : "gone") + "; dir " +
           owner_text(lstat_of(set_dir("event/client/http/0"))) + "\n";
    const std::string after = scratch_.read_file(scratch_.cert_set_conf());
    out += std::string("file has ev ") + (has_group(after, "ev") ? "yes" : "no") +
           ", web " + (has_group(after, "web") ? "yes" : "no") + "\n";
    out += "log " + joined(log.messages()) + "\n";
    out += "file " + owner_text(lstat_of(scratch_.cert_set_conf())) + "\n";
    return out;
  }

  // What server_life() reports when the creation left |log| and the three
  // directories as given, and every later step went through: the commit
  // enables a1 and a2, the restart finds them, the teardown removes the set
  // directory and the group, and the file ends owned as |file|.
  static std::string life_text(uid_t uid, const std::string &log, const std::string &function_dir,
                               const std::string &set_dir, const std::string &plain_dir,
                               const std::string &file) {
    return "created event/client/http/0 web/client/ftp/0; uid " + std::to_string(uid) + "\n" +
           "log " + log + "\n" +
           "function dir " + function_dir + "\n" +
           "set dir " + set_dir + "\n" +
           "plain dir " + plain_dir + "\n" +
           "commit 0 status 0\n"
           "enabled a1|a2|\n"
           "file has ev yes, plain yes\n"
           "restarted event/client/http/0 ca a1|a2|\n"
           "exit 0 cleared; lookup gone; dir missing\n"
           "file has ev no, web yes\n"
           "log \n"
           "file " + file + "\n";
  }

  rr_test::ScratchPrefix scratch_;
};

// The whole life as the calling user. As root every directory gets its
// owner and group; the function directory made for the set gives the set
// directory group 0.
TEST_F(ProvisionLifecycle, ServerCreatesCommitsRestartsAndTearsDown) {
  const uid_t me = getuid();
  const std::string out = server_life();
  std::string ownership_log;
  std::string set_dir_owner = owner_text(me, 0, "0750");
  if (me != 0) {
    // An ordinary user may not give the set directory group 0.
    set_dir_owner = owner_text(me, getgid(), "0750");
    ownership_log = "Failed to set ownership on directory '" + set_dir("event/client/http/0") +
                    "': " + std::strerror(EPERM) + "|" +
                    "Failed to set ownership on directory '" + set_dir("web/client/ftp/0") +
                    "': " + std::strerror(EPERM) + "|";
  }
  const std::string expected = life_text(
      me, ownership_log, owner_text(me, getgid(), "0750"), set_dir_owner, set_dir_owner,
      owner_text(me == 0 ? cert_util_uid_wsd() : me, cert_util_gid_cert(), "0660"));
  EXPECT_EQ(out, expected);
}

// The same life in a server that runs as an ordinary user, with a function
// directory that belongs to root: that set is created without directory,
// and the group 0 of a function directory made for the set is refused.
TEST_F(ProvisionLifecycle, ServerAsOrdinaryUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody and to own a directory";
  const passwd *pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const uid_t nobody = pw->pw_uid;
  const gid_t nobody_group = pw->pw_gid;
  const group *gr = getgrgid(nobody_group);
  ASSERT_NE(gr, nullptr);
  // The tree belongs to nobody, the certificate group is nobody's own; the
  // function directory web/client/ftp is root's.
  chown_tree(scratch_.path(), nobody, nobody_group);
  scratch_.make_set_dir("web/client/ftp");
  ASSERT_EQ(chown(set_dir("web/client/ftp").c_str(), 0, 0), 0);
  rr_test::ScopedEnv cert_group("CERT_GROUP", std::string(gr->gr_name));

  const std::string out = run_as_nobody([this] { return server_life(); });
  const std::string expected = life_text(
      nobody,
      "Failed to set ownership on directory '" + set_dir("event/client/http/0") +
          "': " + std::strerror(EPERM) + "|Cannot create path web/client/ftp: owned by other user|",
      owner_text(nobody, nobody_group, "0750"), owner_text(nobody, nobody_group, "0750"),
      "missing", owner_text(nobody, nobody_group, "0660"));
  EXPECT_EQ(out, expected);
}

// A link left where the set directory belongs is refused on the real
// platform too: the directory it points to keeps its owner.
TEST_F(ProvisionLifecycle, LinkInPlaceOfTheSetDirectoryIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only root could hand the target away";
  const uid_t owner = 4321;
  scratch_.make_set_dir("event/client/http");
  ASSERT_EQ(chown(set_dir("event/client/http").c_str(), owner, owner), 0);
  const std::string target = scratch_.at("etc/certs");
  const Stat before = lstat_of(target);
  ASSERT_EQ(symlink(target.c_str(), set_dir("event/client/http/0").c_str()), 0);

  ASSERT_EQ(cert_set_init_server(owner), 0);
  LogCapture log;
  cert_set *set = cert_set_init_set("ev", "event", "client", "http");
  ASSERT_NE(set, nullptr);
  const std::string message = "Failed to create directory '" + set_dir("event/client/http/0") +
                              "': " + std::strerror(ENOTDIR);
  EXPECT_EQ(log.messages(), std::vector<std::string>{message});
  ASSERT_NE(cert_util_error_msg(), nullptr);
  EXPECT_EQ(std::string(cert_util_error_msg()), message);
  EXPECT_EQ(owner_text(lstat_of(target)), owner_text(before));
  EXPECT_NE(lstat_of(scratch_.cert_set_conf()).uid, owner);
  EXPECT_TRUE(lstat_of(set_dir("event/client/http/0")).exists);
}

// A client creates and commits through the certificate service, and may
// not tear the set down itself.
TEST_F(ProvisionLifecycle, ClientCreatesThroughTheServiceAndCannotTearDown) {
  rr_test::ServiceProcess service(scratch_);
  ASSERT_TRUE(service.start()) << service.log();
  ASSERT_EQ(cert_set_init(0), 0);
  const std::string before = scratch_.read_file(scratch_.cert_set_conf());
  cert_set *set = cert_set_init_set("mail", "event", "client", "smtp");
  ASSERT_NE(set, nullptr);
  EXPECT_STREQ(set->path, "event/client/smtp/0");
  // Creation alone writes nothing and switches nothing.
  EXPECT_EQ(scratch_.read_file(scratch_.cert_set_conf()), before);
  EXPECT_TRUE(scratch_.switch_log_lines().empty());
  EXPECT_TRUE(lstat_of(set_dir("event/client/smtp/0")).is_dir);

  int status = 0;
  EXPECT_EQ(cert_set_write(nullptr, set, &status), 0) << service.log();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(scratch_.enabled_ids("event/client/smtp/0"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(has_group(scratch_.read_file(scratch_.cert_set_conf()), "mail"));

  cert_util_error_clear();
  cert_set *held = set;
  LogCapture log;
  EXPECT_EQ(cert_set_exit_flexible_set(&set), 1);
  EXPECT_EQ(set, held);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Cannot destroy cert set"});
  EXPECT_EQ(cert_util_error_code(), 13);
  EXPECT_TRUE(lstat_of(set_dir("event/client/smtp/0")).is_dir);
  EXPECT_EQ(cert_set_lookup("mail"), held);
  EXPECT_EQ(service.stop(), 0) << service.log();
}

}  // namespace
