// The set directory on real directories below the fake certificate root:
// mode, owner and group, the two warnings of the function directory, the
// reported failures, an existing set directory, and the refusal of anything
// in its place that is not a real directory.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../common/file_stat.h"
#include "fixture.h"
#include "log_capture.h"
#include "platform/certutil.h"
#include "provision/provision.h"

namespace {

constexpr const char kFunctionPath[] = "event/client/http";
constexpr uid_t kServerOwner = 1000;  // owner of server-mode sets when run as root
constexpr gid_t kOwnerGroup = 4242;   // group of a function directory, as root
constexpr uid_t kNobody = 65534;

bool running_as_root() { return geteuid() == 0; }

using rr_test::chown_tree;
using rr_test::lstat_of;
using rr_test::Stat;

// What a creation left behind, as one comparable text.
std::string describe(const cert_set *set, const LogCapture &log, const std::string &set_dir) {
  std::string out = set ? std::string("set ") + set->path : std::string("no set");
  if (set && cert_set_lookup(set->name) != set) out += " (not registered)";
  out += "; code " + std::to_string(fake::state().error_code) + "; log [";
  for (const auto &m : log.messages()) out += m + "|";
  out += log.all_plain_warnings() ? "]" : "] (not plain warnings)";
  Stat st = lstat_of(set_dir);
  if (!st.exists) return out + "; no directory";
  char mode[8];
  g_snprintf(mode, sizeof mode, "%04o", st.mode);
  return out + "; " + (st.is_dir ? "dir " : "other ") + std::to_string(st.uid) + ":" +
         std::to_string(st.gid) + " " + mode;
}

std::string expected(const std::string &path, int code,
                     const std::vector<std::string> &messages, const std::string &dir) {
  std::string out = "set " + path + "; code " + std::to_string(code) + "; log [";
  for (const auto &m : messages) out += m + "|";
  return out + "]; " + dir;
}

std::string dir_text(uid_t uid, gid_t gid, const char *mode = "0750") {
  return "dir " + std::to_string(uid) + ":" + std::to_string(gid) + " " + mode;
}

class Directory : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // Every test starts on its own scratch root; a server-mode owner other
    // than the caller shows that the set's uid, not the process's, is used.
    write_properties({{"a1", "ca"}, {"a2", "ca"}, {"c1", "cert"}});
    write_cert_sets("# sets\n");
  }

  // Starts as the owner the tests use: a server owned by kServerOwner when
  // run as root (which may hand directories to anyone), else the caller.
  void start() {
    if (running_as_root()) {
      owner_ = kServerOwner;
      ASSERT_EQ(cert_set_init_server(owner_), 0);
    } else {
      owner_ = getuid();
      ASSERT_EQ(cert_set_init(0), 0);
    }
  }

  std::string root() const { return fake::state().root_path; }
  std::string function_dir() const { return root() + kFunctionPath; }
  std::string set_dir() const { return function_dir() + "/0"; }

  // A function directory that already exists, owned by the set's owner;
  // returns its group.
  gid_t make_function_dir() {
    EXPECT_EQ(g_mkdir_with_parents(function_dir().c_str(), 0750), 0);
    gid_t group = getegid();
    if (running_as_root()) {
      group = kOwnerGroup;
      EXPECT_EQ(chown(function_dir().c_str(), owner_, group), 0);
    }
    return group;
  }

  std::string create(LogCapture &log) {
    cert_set *set = cert_set_init_set("s", "event", "client", "http");
    return describe(set, log, set_dir());
  }

  uid_t owner_ = 0;
};

// Whether the caller may give a file the group 0.
bool may_use_group_zero() {
  if (running_as_root() || getegid() == 0) return true;
  gid_t groups[256];
  int n = getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == 0) return true;
  return false;
}

TEST_F(Directory, CreatedFunctionDirectoryGivesGroupZero) {
  start();
  LogCapture log;
  const std::string outcome = create(log);
  EXPECT_EQ(fake::state().dirs_added, std::vector<std::string>{kFunctionPath});
  if (may_use_group_zero()) {
    EXPECT_EQ(outcome, expected("event/client/http/0", 0, {}, dir_text(owner_, 0)));
  } else {
    // An ordinary user cannot hand the directory to group 0: reported, and
    // the set stays with the directory as mkdir made it.
    const std::string message = "Failed to set ownership on directory '" + set_dir() +
                                "': " + std::strerror(EPERM);
    EXPECT_EQ(outcome, expected("event/client/http/0", 1, {message},
                                dir_text(owner_, getegid())));
  }
}

// The same creation by an ordinary user, when the tests run as root: the
// refused group change is reported with the system's text, not hidden.
TEST_F(Directory, OrdinaryUserCannotTakeGroupZero) {
  if (!running_as_root()) {
    GTEST_SKIP() << "needs root to switch to nobody; covered directly";
  }
  chown_tree(dir_, kNobody, kNobody);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    std::string text = "start failed";
    if (cert_set_init(0) == 0) {
      LogCapture log;
      text = create(log);
    }
    if (write(out[1], text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string message = "Failed to set ownership on directory '" + set_dir() +
                              "': " + std::strerror(EPERM);
  EXPECT_EQ(text, expected("event/client/http/0", 1, {message}, dir_text(kNobody, kNobody)));
}

TEST_F(Directory, ExistingFunctionDirectoryLendsItsGroup) {
  start();
  const gid_t group = make_function_dir();
  LogCapture log;
  EXPECT_EQ(create(log), expected("event/client/http/0", 0, {}, dir_text(owner_, group)));
  EXPECT_TRUE(fake::state().dirs_added.empty());
}

TEST_F(Directory, ExistingSetDirectoryRaisesNothingAndIsStillOwned) {
  start();
  const gid_t group = make_function_dir();
  ASSERT_EQ(mkdir(set_dir().c_str(), 0700), 0);
  if (running_as_root()) {
    ASSERT_EQ(chown(set_dir().c_str(), 0, 0), 0);
  }
  LogCapture log;
  // Its mode is its own; the owner and group are set as for a new one.
  EXPECT_EQ(create(log), expected("event/client/http/0", 0, {}, dir_text(owner_, group, "0700")));
}

struct WarningCase {
  const char *label;
  bool function_dir_exists;
  std::function<void(fake::State &, uid_t owner)> fault;
  const char *reason;
};

TEST_F(Directory, FunctionDirectoryWarningsLeaveTheSetWithoutDirectory) {
  const std::vector<WarningCase> cases = {
      {"owned by another uid", true,
       [](fake::State &s, uid_t owner) { s.owner_override = static_cast<int>(owner + 1); },
       "owned by other user"},
      {"owner unreadable", true, [](fake::State &s, uid_t) { s.get_owner_result = 1; },
       "owned by other user"},
      {"cannot be created", false, [](fake::State &s, uid_t) { s.add_dir_result = 1; },
       "cannot create dir"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    start();
    if (c.function_dir_exists) make_function_dir();
    c.fault(fake::state(), owner_);
    LogCapture log;
    const std::string warning =
        std::string("Cannot create path ") + kFunctionPath + ": " + c.reason;
    // Only logged: the set is created, registered, and keeps its CA list.
    EXPECT_EQ(create(log), expected("event/client/http/0", 0, {warning}, "no directory"));
    EXPECT_EQ(fake::state().error_records, 0);
    cert_set *set = cert_set_lookup("s");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(as_vector(set->ca).size(), 2u);

    cert_set_destroy();
    fake::state().owner_override = -1;
    fake::state().get_owner_result = 0;
    fake::state().add_dir_result = 0;
    rmdir(function_dir().c_str());
  }
}

TEST_F(Directory, FailedMkdirIsReportedWithTheSystemText) {
  start();
  // The function directory is taken for present, but a file stands there:
  // the set directory cannot be made inside it.
  ASSERT_EQ(g_mkdir_with_parents((root() + "event/client").c_str(), 0755), 0);
  write_file(function_dir(), "not a directory\n");
  fake::state().dir_exists_override = 1;
  fake::state().owner_override = static_cast<int>(owner_);
  LogCapture log;
  const std::string message = "Failed to create directory '" + set_dir() +
                              "': " + std::strerror(ENOTDIR);
  EXPECT_EQ(create(log), expected("event/client/http/0", 1, {message}, "no directory"));
  EXPECT_EQ(fake::state().error_msg, message);
}

// Whatever stands in place of the set directory, if it is not a real
// directory it is refused like a failed mkdir and nobody's ownership moves.
struct ImpostorCase {
  const char *label;
  enum { kLinkToDir, kLinkToFile, kDanglingLink, kFile } kind;
};

TEST_F(Directory, NonDirectoryInPlaceOfTheSetDirectoryIsNotChowned) {
  const std::vector<ImpostorCase> cases = {
      {"link to a directory outside the root", ImpostorCase::kLinkToDir},
      {"link to a file outside the root", ImpostorCase::kLinkToFile},
      {"dangling link", ImpostorCase::kDanglingLink},
      {"regular file", ImpostorCase::kFile},
  };
  const std::string outside_dir = dir_ + "/outside";
  const std::string outside_file = dir_ + "/outside.txt";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    start();
    make_function_dir();
    ASSERT_EQ(g_mkdir_with_parents(outside_dir.c_str(), 0700), 0);
    write_file(outside_file, "precious\n");
    ASSERT_EQ(chmod(outside_file.c_str(), 0600), 0);
    if (running_as_root()) {
      ASSERT_EQ(chown(outside_dir.c_str(), 0, 0), 0);
      ASSERT_EQ(chown(outside_file.c_str(), 0, 0), 0);
    }
    switch (c.kind) {
      case ImpostorCase::kLinkToDir:
        ASSERT_EQ(symlink(outside_dir.c_str(), set_dir().c_str()), 0);
        break;
      case ImpostorCase::kLinkToFile:
        ASSERT_EQ(symlink(outside_file.c_str(), set_dir().c_str()), 0);
        break;
      case ImpostorCase::kDanglingLink:
        ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), set_dir().c_str()), 0);
        break;
      case ImpostorCase::kFile:
        write_file(set_dir(), "in the way\n");
        break;
    }
    const Stat impostor_before = lstat_of(set_dir());
    const Stat dir_before = lstat_of(outside_dir);
    const Stat file_before = lstat_of(outside_file);

    LogCapture log;
    cert_set *set = cert_set_init_set("s", "event", "client", "http");
    ASSERT_NE(set, nullptr);
    EXPECT_STREQ(set->path, "event/client/http/0");
    const std::string message = "Failed to create directory '" + set_dir() +
                                "': " + std::strerror(ENOTDIR);
    EXPECT_EQ(log.messages(), std::vector<std::string>{message});
    EXPECT_EQ(fake::state().error_code, 1);
    EXPECT_EQ(fake::state().error_msg, message);

    const Stat impostor_after = lstat_of(set_dir());
    EXPECT_EQ(impostor_after.is_link, impostor_before.is_link);
    EXPECT_EQ(impostor_after.uid, impostor_before.uid);
    EXPECT_EQ(impostor_after.gid, impostor_before.gid);
    for (const auto &[path, before] : {std::pair{outside_dir, dir_before},
                                       std::pair{outside_file, file_before}}) {
      const Stat after = lstat_of(path);
      EXPECT_EQ(after.uid, before.uid) << path;
      EXPECT_EQ(after.gid, before.gid) << path;
      EXPECT_EQ(after.mode, before.mode) << path;
    }
    EXPECT_EQ(read_file(outside_file), "precious\n");
    GDir *d = g_dir_open(outside_dir.c_str(), 0, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(g_dir_read_name(d), nullptr) << "the link's target was written";
    g_dir_close(d);

    cert_set_destroy();
    cert_util_error_clear();
    unlink(set_dir().c_str());
  }
}

// Whichever form of strerror_r the C library declares, the text handed out
// is the system's message, also for a number it does not know.
TEST(SystemErrorText, IsTheSystemsMessage) {
  for (int err : {ENOTDIR, EPERM, ELOOP, EEXIST, 0, 123456, -1}) {
    char buf[rr::kErrorTextSize];
    std::memset(buf, 'x', sizeof buf);
    const char *text = rr::system_error_text(err, buf);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), std::string(std::strerror(err))) << err;
  }
}

}  // namespace
