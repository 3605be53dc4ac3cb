// The certificate utility stand-in (libcertutil.so.1): settings, the
// configuration lock across processes, error recording, portable names, set
// directories that never leave the root, and the system ids.
#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/certutil.h"
#include "scratch.h"

namespace {

using Env = std::vector<std::pair<const char *, std::optional<std::string>>>;

// ---- settings ---------------------------------------------------------------------

TEST(CertUtilSettings, DefaultsFollowThePrefixAndEachOverrideWins) {
  // The first row sets nothing and still expects paths below p, so the table relies on the scratch
  // object keeping its own path in force as CERT_PREFIX. It has to outlive the loop.
  rr_test::ScratchPrefix scratch;
  const std::string p = scratch.path();
  struct Case {
    const char *name;
    // nullopt means the variable is unset, while "" leaves it set but empty. The rows expect both
    // to end in the same default.
    Env env;
    std::string set_conf, properties, root;
    std::string type_cert, type_ca, type_trusted;
  };
  // The expected root ends in one slash whatever the setting looked like: "/x/root" comes back as
  // "/x/root/", and a prefix of p + "//" still gives p + "/var/lib/certs/sets/". A relative path
  // can be appended to it directly.
  const std::vector<Case> cases = {
      {"prefix only", {}, p + "/etc/certs/cert_set.conf", p + "/etc/certs/cert_properties.conf",
       p + "/var/lib/certs/sets/", "cert", "ca", "trusted"},
      {"prefix with trailing slashes", {{"CERT_PREFIX", p + "//"}},
       p + "/etc/certs/cert_set.conf", p + "/etc/certs/cert_properties.conf",
       p + "/var/lib/certs/sets/", "cert", "ca", "trusted"},
      {"no prefix: the device's own root", {{"CERT_PREFIX", std::nullopt}},
       "/etc/certs/cert_set.conf", "/etc/certs/cert_properties.conf", "/var/lib/certs/sets/",
       "cert", "ca", "trusted"},
      {"empty prefix counts as none", {{"CERT_PREFIX", ""}}, "/etc/certs/cert_set.conf",
       "/etc/certs/cert_properties.conf", "/var/lib/certs/sets/", "cert", "ca", "trusted"},
      {"overrides",
       {{"CERT_SET_CONF", "/x/sets.conf"},
        {"CERT_PROPERTIES_CONF", "/x/props.conf"},
        {"CERT_ROOT", "/x/root"},
        {"CERT_TYPE_CERT", "own"},
        {"CERT_TYPE_CA", "authority"},
        {"CERT_TYPE_TRUSTED", "peer"}},
       "/x/sets.conf", "/x/props.conf", "/x/root/", "own", "authority", "peer"},
      {"empty overrides count as unset",
       {{"CERT_SET_CONF", ""}, {"CERT_ROOT", ""}, {"CERT_TYPE_CA", ""}},
       p + "/etc/certs/cert_set.conf", p + "/etc/certs/cert_properties.conf",
       p + "/var/lib/certs/sets/", "cert", "ca", "trusted"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The guards live on the heap so that the vector can grow without moving them. They go at the
    // end of each pass, which gives the next row the scratch environment again. No row names a
    // variable twice, so the order in which they are undone does not matter.
    std::vector<std::unique_ptr<rr_test::ScopedEnv>> env;
    for (const auto &[name, value] : c.env) env.push_back(std::make_unique<rr_test::ScopedEnv>(name, value));
    EXPECT_EQ(cert_util_get_cert_set_conf_full(), c.set_conf);
    EXPECT_EQ(cert_util_get_properties_conf_full(), c.properties);
    EXPECT_EQ(cert_util_get_cert_root_path(), c.root);
    EXPECT_EQ(cert_util_type_cert(), c.type_cert);
    EXPECT_EQ(cert_util_type_ca(), c.type_ca);
    EXPECT_EQ(cert_util_type_trusted(), c.type_trusted);
  }
}

TEST(CertUtilSettings, BorrowedStringsStayValidWhenTheEnvironmentChanges) {
  rr_test::ScratchPrefix scratch;
  // The raw pointer is kept on purpose, and the copy records what it read at this moment.
  // Comparing the two later shows whether a call under another setting overwrote or freed the
  // first string.
  const char *first = cert_util_get_cert_set_conf_full();
  std::string copy = first;
  {
    // The guard ends with this block, so the last check of the test reads the earlier setting
    // again.
    rr_test::ScopedEnv other("CERT_SET_CONF", "/elsewhere.conf");
    EXPECT_STREQ(cert_util_get_cert_set_conf_full(), "/elsewhere.conf");
  }
  // The string handed out first still reads the same.
  EXPECT_EQ(std::string(first), copy);
  EXPECT_EQ(cert_util_get_cert_set_conf_full(), copy);
}

TEST(CertUtilSettings, SystemIdsAreLookedUpByNameWithFallbacks) {
  rr_test::ScratchPrefix scratch;
  struct passwd *self = getpwuid(geteuid());
  ASSERT_NE(self, nullptr);
  struct group *group = getgrgid(getegid());
  ASSERT_NE(group, nullptr);
  // The names are copied out at once because getpwuid and getgrgid may answer with static storage
  // that a later lookup, such as the ones the tested calls make, can overwrite.
  const std::string user = self->pw_name;
  const std::string group_name = group->gr_name;
  const char *unknown = "no-such-name-rr";
  struct Case {
    const char *variable;
    std::optional<std::string> value;
    unsigned (*call)();
    unsigned expected;
  };
  // The lambdas capture nothing and so convert to the plain function pointer in Case. The casts
  // bring uid_t and gid_t to one type, which lets users and the group share a table.
  auto root = [] { return static_cast<unsigned>(cert_util_uid_root()); };
  auto wsd = [] { return static_cast<unsigned>(cert_util_uid_wsd()); };
  auto cert = [] { return static_cast<unsigned>(cert_util_gid_cert()); };
  // For a process with effective uid 1000, the row with its own user name expects 1000 and the row
  // with the unknown name expects 0.
  const std::vector<Case> cases = {
      {"CERT_ROOT_USER", std::nullopt, root, 0},
      {"CERT_ROOT_USER", user, root, static_cast<unsigned>(geteuid())},
      {"CERT_ROOT_USER", unknown, root, 0},
      {"CERT_SERVICE_USER", user, wsd, static_cast<unsigned>(geteuid())},
      {"CERT_SERVICE_USER", unknown, wsd, 0},
      {"CERT_GROUP", group_name, cert, static_cast<unsigned>(getegid())},
      {"CERT_GROUP", unknown, cert, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value.value_or("(unset)"));
    rr_test::ScopedEnv env(c.variable, c.value);
    EXPECT_EQ(c.call(), c.expected);
  }
  // The default service user is "wsd" when the machine has one.
  rr_test::ScopedEnv unset("CERT_SERVICE_USER", std::nullopt);
  // The expectation is worked out on the machine that runs the test, so it holds with or without
  // such a user; without one the fallback is 0.
  struct passwd *wsd_entry = getpwnam("wsd");
  EXPECT_EQ(cert_util_uid_wsd(), wsd_entry != nullptr ? wsd_entry->pw_uid : 0);
}

// ---- lock ----------------------------------------------------------------------------

// A child process that takes the lock and holds it until told to let go.
class LockHolder {
 public:
  // Two pipes join the processes: up carries the child's answer, down the order to let go. The
  // constructor blocks until the answer is in, so taken() is settled once it returns. A child that
  // was refused waits for the order too, and then unlocks handle -1, which does nothing.
  explicit LockHolder(const std::string &conf) {
    int up[2], down[2];
    EXPECT_EQ(pipe(up), 0);
    EXPECT_EQ(pipe(down), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // The child drops the ends it does not use. With its own copy of down[1] open, its read
      // could never see end of file if the parent went away; as it is, end of file reads as 0 and
      // leads to the unlock as well.
      close(up[0]);
      close(down[1]);
      int handle = -1;
      char taken = cert_util_lock(&handle, conf.c_str()) == 0 ? 'y' : 'n';
      if (write(up[1], &taken, 1) != 1) _exit(1);
      char go;
      if (read(down[0], &go, 1) < 0) _exit(1);
      cert_util_unlock(handle);
      // _exit skips the exit handlers and stdio buffers that fork copied from the test process,
      // which would otherwise run or be flushed a second time.
      _exit(0);
    }
    // If the child dies before answering, closing this copy makes the read below return 0 instead
    // of blocking. The expectation then fails and taken stays 0, which counts as not taken.
    close(up[1]);
    close(down[0]);
    release_fd_ = down[1];
    char taken = 0;
    EXPECT_EQ(read(up[0], &taken, 1), 1);
    close(up[0]);
    taken_ = taken == 'y';
  }
  ~LockHolder() { release(); }
  bool taken() const { return taken_; }
  // Returns after the child has been reaped, so the lock is free by then. Resetting pid_ makes a
  // second call do nothing, which lets a test release early and leave the destructor to run as
  // usual.
  void release() {
    if (pid_ <= 0) return;
    char go = 'g';
    EXPECT_EQ(write(release_fd_, &go, 1), 1);
    close(release_fd_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool taken_ = false;
};

class CertUtilLock : public ::testing::Test {
 protected:
  rr_test::ScratchPrefix scratch_;
  // Built from scratch_, which must therefore stay declared before it.
  std::string conf_ = scratch_.cert_set_conf();
};

TEST_F(CertUtilLock, SecondProcessIsRefusedAfterTheWaitAndGetsItOnceReleased) {
  LockHolder holder(conf_);
  ASSERT_TRUE(holder.taken());
  rr_test::ScopedEnv wait("CERT_LOCK_TIMEOUT_MS", "150");
  int handle = -1;
  // Monotonic time in microseconds. The wait is set to 150 ms and the check asks for 140 * 1000,
  // which leaves 10 ms for timer rounding.
  gint64 start = g_get_monotonic_time();
  EXPECT_NE(cert_util_lock(&handle, conf_.c_str()), 0);
  // It did wait before giving up.
  EXPECT_GE(g_get_monotonic_time() - start, 140 * 1000);
  // A refused lock leaves the handle negative, so the caller has nothing to release.
  EXPECT_EQ(handle, -1);

  holder.release();
  ASSERT_EQ(cert_util_lock(&handle, conf_.c_str()), 0);
  EXPECT_GE(handle, 0);
  EXPECT_EQ(cert_util_unlock(handle), 0);
}

TEST_F(CertUtilLock, WaiterGetsTheLockWhenReleasedWithinTheWait) {
  auto holder = std::make_unique<LockHolder>(conf_);
  ASSERT_TRUE(holder->taken());
  rr_test::ScopedEnv wait("CERT_LOCK_TIMEOUT_MS", "5000");
  // The main thread is about to block in the lock call, so the release has to come from another
  // thread. It comes about 100 ms into a wait of up to 5000 ms.
  std::thread releaser([&] {
    g_usleep(100 * 1000);
    holder->release();
  });
  int handle = -1;
  // This must not be an ASSERT: returning before the join would destroy a running std::thread, and
  // that ends the whole program.
  EXPECT_EQ(cert_util_lock(&handle, conf_.c_str()), 0);
  releaser.join();
  EXPECT_EQ(cert_util_unlock(handle), 0);
}

TEST_F(CertUtilLock, LockingAgainThroughTheHoldingHandleIsReentrant) {
  int handle = -1;
  ASSERT_EQ(cert_util_lock(&handle, conf_.c_str()), 0);
  const int first = handle;
  // With no wait allowed, a second lock treated as a rival would fail at once. The child forked
  // below inherits the setting and is refused without delay.
  rr_test::ScopedEnv wait("CERT_LOCK_TIMEOUT_MS", "0");
  ASSERT_EQ(cert_util_lock(&handle, conf_.c_str()), 0);
  EXPECT_EQ(handle, first) << "no second descriptor";
  // The descriptor does not leak into programs the process starts.
  EXPECT_TRUE(fcntl(handle, F_GETFD) & FD_CLOEXEC);
  {
    LockHolder other(conf_);
    EXPECT_FALSE(other.taken());
  }
  // One unlock is enough after two locks: the handle does not count how often it was taken, as the
  // next holder shows by getting the lock.
  EXPECT_EQ(cert_util_unlock(handle), 0);
  LockHolder after(conf_);
  EXPECT_TRUE(after.taken());
}

TEST_F(CertUtilLock, HandlesWithoutALockAndOverridesOfTheLockFile) {
  // A negative handle holds no lock; releasing it does nothing.
  EXPECT_EQ(cert_util_unlock(-1), 0);
  // A descriptor the library did not lock is neither released nor closed.
  int unrelated = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_NE(cert_util_unlock(unrelated), 0);
  EXPECT_EQ(fcntl(unrelated, F_GETFD) >= 0, true);
  close(unrelated);
  EXPECT_NE(cert_util_lock(nullptr, conf_.c_str()), 0);
  int handle = -1;
  EXPECT_NE(cert_util_lock(&handle, nullptr), 0);

  // The lock file sits beside the configuration unless overridden.
  ASSERT_EQ(cert_util_lock(&handle, conf_.c_str()), 0);
  struct stat st;
  EXPECT_EQ(stat(scratch_.lock_file().c_str(), &st), 0);
  // A handle that holds the lock of another file is not silently replaced.
  std::string other_conf = scratch_.at("etc/certs/other.conf");
  int held = handle;
  // Success here would leave the caller believing it holds the second file's lock. After the
  // refusal the handle is unchanged, so the first lock can still be released through it.
  EXPECT_NE(cert_util_lock(&handle, other_conf.c_str()), 0);
  EXPECT_EQ(handle, held);
  EXPECT_EQ(cert_util_unlock(handle), 0);

  rr_test::ScopedEnv lock_file("CERT_LOCK_FILE", scratch_.at("run/custom.lock"));
  // Unlock takes the handle by value, so the variable still has the old number and must be reset
  // before it is used for a new lock.
  handle = -1;
  ASSERT_EQ(cert_util_lock(&handle, conf_.c_str()), 0);
  EXPECT_EQ(stat(scratch_.at("run/custom.lock").c_str(), &st), 0);
  EXPECT_EQ(cert_util_unlock(handle), 0);
}

// ---- errors and arrays -------------------------------------------------------------------

TEST(CertUtilErrors, RecordTakesTheMessageAndClearForgetsIt) {
  cert_util_error_clear();
  EXPECT_EQ(cert_util_error_code(), 0);
  EXPECT_EQ(cert_util_error_msg(), nullptr);
  // The message must come from the GLib allocator because the record takes it over; the test does
  // not free it, and a string literal would not do.
  cert_util_error_code_msg(13, g_strdup("first"));
  EXPECT_EQ(cert_util_error_code(), 13);
  EXPECT_STREQ(cert_util_error_msg(), "first");
  cert_util_error_code_msg(1, g_strdup("second"));
  EXPECT_EQ(cert_util_error_code(), 1);
  EXPECT_STREQ(cert_util_error_msg(), "second");
  cert_util_error_clear();
  EXPECT_EQ(cert_util_error_code(), 0);
  EXPECT_EQ(cert_util_error_msg(), nullptr);
}

TEST(CertUtilErrors, PtrArrayDestroyFreesStringsAndAnswersNull) {
  EXPECT_EQ(cert_util_ptr_array_destroy(nullptr), nullptr);
  // This array has no free function, so the strings are left for the destroy call to free. The one
  // further down brings g_free along.
  GPtrArray *plain = g_ptr_array_new();
  g_ptr_array_add(plain, g_strdup("a"));
  g_ptr_array_add(plain, g_strdup("b"));
  EXPECT_EQ(cert_util_ptr_array_destroy(plain), nullptr);
  // An array that already frees its elements is not freed twice.
  GPtrArray *owning = g_ptr_array_new_with_free_func(g_free);
  g_ptr_array_add(owning, g_strdup("c"));
  EXPECT_EQ(cert_util_ptr_array_destroy(owning), nullptr);
}

// ---- names ------------------------------------------------------------------------------

TEST(CertUtilNames, PortableFileNames) {
  struct Case {
    std::string name;
    int portable;
  };
  // The edges are the point here: a hyphen is fine except in front, three dots are an ordinary
  // name while one or two are not, and 255 characters pass where 256 fail.
  const std::vector<Case> cases = {
      {"http", 1},      {"HTTP_2.0-x", 1}, {"a", 1},     {".hidden", 1}, {"...", 1},
      {"x-", 1},        {"", 0},           {".", 0},     {"..", 0},      {"-x", 0},
      {"a/b", 0},       {"a b", 0},        {"a\tb", 0},  {"caf\xc3\xa9", 0}, {"a:b", 0},
      {"a*", 0},        {"a\nb", 0},       {std::string(255, 'n'), 1},
      {std::string(256, 'n'), 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(cert_util_is_posix_portable_filename(c.name.c_str()) != 0, c.portable != 0) << c.name;
  }
  EXPECT_EQ(cert_util_is_posix_portable_filename(nullptr), 0);
}

// ---- directories ---------------------------------------------------------------------------

class CertUtilDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    outside_ = scratch_.at("outside");
    g_mkdir_with_parents((outside_ + "/keep").c_str(), 0755);
    scratch_.write_file("outside/keep/precious", "data");
  }
  bool outside_intact() const {
    return scratch_.read_file("outside/keep/precious") == "data";
  }
  std::string root(const std::string &relative) const { return scratch_.cert_root() + relative; }
  // An ASSERT inside a helper leaves the helper alone; the calling test records the failure and
  // carries on.
  void link_to_outside(const std::string &relative) const {
    ASSERT_EQ(symlink((outside_ + "/keep").c_str(), root(relative).c_str()), 0);
  }
  // lstat looks at the name itself, so a link counts as present even when its target is gone.
  static bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }

  rr_test::ScratchPrefix scratch_;
  std::string outside_;
};

TEST_F(CertUtilDirs, AddMakesEveryMissingDirectory0750ForTheOwner) {
  mode_t old_mask = umask(0077);  // the mode must not depend on the umask
  // Root can hand directories to a foreign uid, which proves the owner argument is used. An
  // ordinary user can only give them to itself.
  uid_t owner = geteuid() == 0 ? 4321 : geteuid();
  ASSERT_EQ(cert_util_add_target_dir("event/client/http", owner, 0), 0);
  umask(old_mask);
  for (const char *dir : {"event", "event/client", "event/client/http"}) {
    SCOPED_TRACE(dir);
    struct stat st;
    ASSERT_EQ(lstat(root(dir).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the setuid, setgid and sticky bits, so a stray one of those fails the check
    // too.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, owner);
  }
  EXPECT_TRUE(cert_util_target_dir_exists("event/client/http"));
  // A "." component, a doubled slash and a trailing slash are accepted and name the same
  // directory.
  EXPECT_TRUE(cert_util_target_dir_exists("event/./client//http/"));
  uid_t uid = 1;
  gid_t gid = 1;
  ASSERT_EQ(cert_util_target_dir_get_owner("event/client/http", &uid, &gid), 0);
  EXPECT_EQ(uid, owner);
  struct stat st;
  ASSERT_EQ(stat(root("event/client/http").c_str(), &st), 0);
  EXPECT_EQ(gid, st.st_gid);

  // Adding what is there already is fine for its owner.
  EXPECT_EQ(cert_util_add_target_dir("event/client/http", owner, 0), 0);
  if (geteuid() == 0) {
    // ...and refused for anyone else.
    EXPECT_NE(cert_util_add_target_dir("event/client/http", 999, 0), 0);
  }
}

TEST_F(CertUtilDirs, AddRefusesPathsThatLeaveTheRootOrPassALink) {
  link_to_outside("link");
  struct Case {
    const char *dir;
    const char *why;
  };
  const Case cases[] = {
      {"link/new", "a link on the way"},
      {"link", "a link in place of the directory"},
      {"../escape", "a '..' component"},
      {"a/../../escape", "'..' further in"},
      {"/tmp/rr-absolute", "an absolute path"},
      {"", "no component"},
      {".", "no component"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_NE(cert_util_add_target_dir(c.dir, geteuid(), 0), 0);
  }
  EXPECT_NE(cert_util_add_target_dir(nullptr, geteuid(), 0), 0);
  if (geteuid() != 0) {
    // Without root the directories cannot go to another owner: none of
    // them is left behind half made.
    EXPECT_NE(cert_util_add_target_dir("new/dir", geteuid() + 1, 0), 0);
    // "new" is the first of the two components, so its absence shows that the whole chain was
    // undone.
    EXPECT_FALSE(exists(root("new")));
  }
  EXPECT_FALSE(exists(outside_ + "/keep/new"));
  // Both '..' cases would land here: from var/lib/certs/sets, "../escape" climbs one level, and
  // "a/../../escape" goes down one and up two.
  EXPECT_FALSE(exists(scratch_.at("var/lib/certs/escape")));
  EXPECT_FALSE(exists("/tmp/rr-absolute"));
  EXPECT_TRUE(outside_intact());
}

TEST_F(CertUtilDirs, ExistsAndOwnerNeverFollowALink) {
  link_to_outside("link");
  g_mkdir_with_parents(root("real").c_str(), 0750);
  struct Case {
    const char *dir;
    bool exists;
  };
  // "link/.." and "../sets" are refused for their form, even where following them might end at a
  // real directory.
  const Case cases[] = {
      {"real", true},   {"link", false},  {"link/..", false}, {"missing", false},
      {"../sets", false}, {"/", false},   {"", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(cert_util_target_dir_exists(c.dir) != 0, c.exists);
    uid_t uid;
    gid_t gid;
    EXPECT_EQ(cert_util_target_dir_get_owner(c.dir, &uid, &gid) == 0, c.exists);
  }
  EXPECT_NE(cert_util_target_dir_exists(nullptr), 1);
  uid_t uid;
  // Both outputs are required: the directory exists, yet a null gid pointer makes the call fail.
  EXPECT_NE(cert_util_target_dir_get_owner("real", &uid, nullptr), 0);
}

TEST_F(CertUtilDirs, RemoveTakesTheWholeSetDirectoryButNothingOutside) {
  ASSERT_EQ(cert_util_add_target_dir("f/client/s/0/sub/deeper", geteuid(), 0), 0);
  // write_file takes paths relative to the scratch prefix, not to the certificate root, hence the
  // longer spelling.
  scratch_.write_file("var/lib/certs/sets/f/client/s/0/file", "x");
  scratch_.write_file("var/lib/certs/sets/f/client/s/0/sub/deeper/file", "x");
  // Links inside the set directory, to a directory and a file outside.
  link_to_outside("f/client/s/0/to-dir");
  ASSERT_EQ(symlink((outside_ + "/keep/precious").c_str(), root("f/client/s/0/sub/to-file").c_str()), 0);

  EXPECT_EQ(cert_util_rm_target_dir("f/client/s/0"), 0);
  EXPECT_FALSE(exists(root("f/client/s/0")));
  // Removal stops at the last component; the parents stay, even when they are left empty.
  EXPECT_TRUE(exists(root("f/client/s")));
  EXPECT_TRUE(outside_intact());
  // Gone already counts as removed.
  EXPECT_EQ(cert_util_rm_target_dir("f/client/s/0"), 0);
}

TEST_F(CertUtilDirs, RemoveRefusesPathsThatLeaveTheRoot) {
  link_to_outside("link");
  // A bystander directory: if "" or "./" were taken as the root, it would vanish along with the
  // rest.
  g_mkdir_with_parents(root("f/client/s/0").c_str(), 0750);
  struct Case {
    std::string path;
    const char *why;
  };
  const std::vector<Case> cases = {
      {"link/keep", "a link on the way"},
      {"../../../outside/keep", "'..' components"},
      {"f/../../../../outside", "'..' further in"},
      {outside_ + "/keep", "an absolute path"},
      {"", "no component"},
      {"./", "the root itself"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_NE(cert_util_rm_target_dir(c.path.c_str()), 0);
  }
  EXPECT_NE(cert_util_rm_target_dir(nullptr), 0);
  EXPECT_TRUE(outside_intact());
  EXPECT_TRUE(exists(scratch_.cert_root()));
  EXPECT_TRUE(exists(root("f/client/s/0")));
  // A link given as the set directory itself is removed, not followed.
  EXPECT_EQ(cert_util_rm_target_dir("link"), 0);
  EXPECT_FALSE(exists(root("link")));
  EXPECT_TRUE(outside_intact());
}

TEST_F(CertUtilDirs, SetModeByName) {
  scratch_.write_cert_sets("");
  ASSERT_EQ(cert_util_set_mode_by_name(scratch_.cert_set_conf().c_str(), 0660), 0);
  struct stat st;
  ASSERT_EQ(stat(scratch_.cert_set_conf().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_NE(cert_util_set_mode_by_name(scratch_.at("missing").c_str(), 0660), 0);
  EXPECT_NE(cert_util_set_mode_by_name(nullptr, 0660), 0);

  // Whoever may write the configuration directory can swap the file for a
  // link between the write and the mode change: the link is refused, the
  // file it points at keeps its mode.
  const std::string target = scratch_.at("outside/keep/precious");
  // The target starts at 0600 and the call asks for 0666, so a followed link would show in the
  // mode read back.
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  // symlink does not replace an existing name, so the real file has to go first.
  ASSERT_EQ(unlink(scratch_.cert_set_conf().c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), scratch_.cert_set_conf().c_str()), 0);
  EXPECT_NE(cert_util_set_mode_by_name(scratch_.cert_set_conf().c_str(), 0666), 0);
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(outside_intact());
}

}  // namespace
