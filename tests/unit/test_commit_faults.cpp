// Failures of the rewrite that the system does not produce on demand: a group
// that cannot be removed, a key file that cannot be serialised, an owner
// change refused to root, an empty file refused by the reader (as GLib
// versions other than ours do), a flush or rename of the new file that fails,
// and writes that stop short or are interrupted. This program defines those calls itself; being part
// of the executable, its definitions answer the library's calls, and forward
// to the real ones unless a failure is armed.
#include <dlfcn.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cert_set.h"
#include "fake_platform.h"
#include "fixture.h"
#include "log_capture.h"
#include "platform/certutil.h"
#include "test_commit_common.h"

namespace {

struct Faults {
  int remove_group_fail_at = 0;  // 1-based removal that fails; 0 never
  int remove_group_calls = 0;
  std::vector<std::string> removed;  // group names, in call order
  bool to_data_fails = false;
  bool chown_fails = false;
  std::vector<std::string> chowned;  // paths given to the owner change
  std::vector<int> chown_flags;      // and the flags it was given
  bool empty_file_refused = false;   // a file of blank lines: "File is empty"
  int fsync_errno = 0;               // non-zero: fsync fails with it
  int rename_errno = 0;              // non-zero: rename fails with it
  bool choppy_writes = false;        // writes stop short or are interrupted
  int writes = 0;                    // write calls while choppy
};

Faults &faults() {
  static Faults f;
  return f;
}

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

gboolean g_key_file_remove_group(GKeyFile *key_file, const gchar *group_name,
                                 GError **error) {
  Faults &f = faults();
  f.removed.emplace_back(group_name);
  if (++f.remove_group_calls == f.remove_group_fail_at) {
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND,
                "Key file does not have group “%s”", group_name);
    return FALSE;
  }
  static auto fn = real<gboolean (*)(GKeyFile *, const gchar *, GError **)>(
      "g_key_file_remove_group");
  return fn(key_file, group_name, error);
}

gchar *g_key_file_to_data(GKeyFile *key_file, gsize *length, GError **error) {
  if (faults().to_data_fails) {
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                "Cannot serialise");
    return nullptr;
  }
  static auto fn = real<gchar *(*)(GKeyFile *, gsize *, GError **)>("g_key_file_to_data");
  return fn(key_file, length, error);
}

gboolean g_key_file_load_from_file(GKeyFile *key_file, const gchar *file,
                                   GKeyFileFlags flags, GError **error) {
  if (faults().empty_file_refused) {
    gchar *text = nullptr;
    if (g_file_get_contents(file, &text, nullptr, nullptr)) {
      const bool blank = *g_strstrip(text) == '\0';
      g_free(text);
      if (blank) {
        g_set_error_literal(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE, "File is empty");
        return FALSE;
      }
    }
  }
  static auto fn = real<gboolean (*)(GKeyFile *, const gchar *, GKeyFileFlags, GError **)>(
      "g_key_file_load_from_file");
  return fn(key_file, file, flags, error);
}

int fchownat(int dirfd, const char *path, uid_t owner, gid_t group, int flags) __THROW {
  faults().chowned.emplace_back(path);
  faults().chown_flags.push_back(flags);
  if (faults().chown_fails) {
    errno = EPERM;
    return -1;
  }
  static auto fn = real<int (*)(int, const char *, uid_t, gid_t, int)>("fchownat");
  return fn(dirfd, path, owner, group, flags);
}

int fsync(int fd) {
  if (faults().fsync_errno != 0) {
    errno = faults().fsync_errno;
    return -1;
  }
  static auto fn = real<int (*)(int)>("fsync");
  return fn(fd);
}

int rename(const char *from, const char *to) __THROW {
  if (faults().rename_errno != 0) {
    errno = faults().rename_errno;
    return -1;
  }
  static auto fn = real<int (*)(const char *, const char *)>("rename");
  return fn(from, to);
}

// While choppy, every third call is interrupted before writing anything and
// the others write at most 16 bytes. The test's own output (descriptors 0 to
// 2) is left alone.
ssize_t write(int fd, const void *data, size_t length) {
  static auto fn = real<ssize_t (*)(int, const void *, size_t)>("write");
  if (!faults().choppy_writes || fd <= 2) return fn(fd, data, length);
  if (++faults().writes % 3 == 0) {
    errno = EINTR;
    return -1;
  }
  return fn(fd, data, length < 16 ? length : 16);
}

}  // extern "C"

namespace {

const char kConf[] =
    "# top comment\n"
    "[web]\n"
    "path=event/client/http/0\n"
    "cert=c1;\n"
    "\n"
    "[mail]\n"
    "path=event/client/smtp/0\n"
    "\n"
    "[by-hand]\n"
    "note=x\n";

class FaultTest : public commit_test::CommitFixture {
 protected:
  void SetUp() override {
    commit_test::CommitFixture::SetUp();
    faults() = Faults();
  }
  void TearDown() override {
    faults() = Faults();
    RegistryTest::TearDown();
  }

  // A change of "web" that the service accepts: c1 off, c2 on.
  int commit_change(int *status) {
    cert_set *web = cert_set_lookup("web");
    cert_set *before = cert_set_copy_set(web);
    g_strfreev(web->cert);
    web->cert = g_strsplit("c2", ",", -1);
    int rc = cert_set_write(before, web, status);
    cert_set_destroy_set(before);
    return rc;
  }
};

// The groups go last to first; the first refused removal ends the rewrite
// with the file as it was.
TEST_F(FaultTest, GroupThatCannotBeRemoved) {
  start_with(kConf);
  const std::string before_text = read_cert_sets();
  auto &s = fake::state();
  faults().remove_group_fail_at = 2;
  LogCapture log;
  int status = 0;
  EXPECT_EQ(commit_change(&status), 1);
  EXPECT_EQ(status, 1);
  const std::string expected = "Failed to clear file '" + s.cert_set_conf +
                               "', 4 Key file does not have group “mail”";
  EXPECT_EQ(log.messages(), std::vector<std::string>{expected});
  EXPECT_TRUE(log.all_plain_warnings());
  EXPECT_EQ(s.error_code, 1);
  EXPECT_EQ(s.error_msg, expected);
  EXPECT_EQ(faults().removed, (std::vector<std::string>{"by-hand", "mail"}));
  EXPECT_TRUE(s.mode_calls.empty());
  EXPECT_TRUE(faults().chowned.empty());
  EXPECT_EQ(read_cert_sets(), before_text);
}

TEST_F(FaultTest, GroupsRemovedLastToFirst) {
  start_with(kConf);
  int status = 0;
  ASSERT_EQ(commit_change(&status), 0);
  EXPECT_EQ(faults().removed, (std::vector<std::string>{"by-hand", "mail", "web"}));
}

// The file this process wrote last is not parsed again: only a file that may
// have changed is read and cleared group by group.
TEST_F(FaultTest, OwnFileNotReadAgain) {
  start_with(kConf);
  int status = 0;
  ASSERT_EQ(commit_change(&status), 0);
  ASSERT_EQ(faults().remove_group_calls, 3);
  ASSERT_EQ(commit_change(&status), 0);
  EXPECT_EQ(faults().remove_group_calls, 3);
  write_file(fake::state().cert_set_conf, read_cert_sets() + "[by-hand]\nnote=x\n");
  ASSERT_EQ(commit_change(&status), 0);
  EXPECT_EQ(faults().remove_group_calls, 6);
  EXPECT_EQ(read_cert_sets().find("by-hand"), std::string::npos);
}

TEST_F(FaultTest, KeyFileThatCannotBeSerialised) {
  start_with(kConf);
  const std::string before_text = read_cert_sets();
  auto &s = fake::state();
  faults().to_data_fails = true;
  LogCapture log;
  int status = 0;
  EXPECT_EQ(commit_change(&status), 1);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Failed to convert file to data, 5 Cannot serialise"});
  EXPECT_EQ(s.error_msg, "Failed to convert file to data, 5 Cannot serialise");
  EXPECT_TRUE(s.mode_calls.empty());
  EXPECT_EQ(read_cert_sets(), before_text);
}

// A refused chown is reported but does not fail the commit: the file is
// rewritten and keeps its mode.
TEST_F(FaultTest, ChownRefused) {
  start_with(kConf);
  auto &s = fake::state();
  faults().chown_fails = true;
  LogCapture log;
  int status = 0;
  EXPECT_EQ(commit_change(&status), 0);
  EXPECT_EQ(status, 1);
  const std::string expected = "Failed to chown file '" + s.cert_set_conf + "'";
  EXPECT_EQ(log.messages(), std::vector<std::string>{expected});
  EXPECT_EQ(s.error_code, 1);
  EXPECT_EQ(s.error_msg, expected);
  EXPECT_EQ(faults().chowned, std::vector<std::string>{s.cert_set_conf});
  EXPECT_EQ(faults().chown_flags, std::vector<int>{AT_SYMLINK_NOFOLLOW});
  EXPECT_NE(read_cert_sets().find("cert=c2;"), std::string::npos);
  EXPECT_EQ(read_cert_sets().find("by-hand"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(s.cert_set_conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// The mode comes before the owner: when it cannot be set the rewrite stops
// there, silently, with the new text in place and no chown tried.
TEST_F(FaultTest, ModeRefusedStopsBeforeOwnership) {
  start_with(kConf);
  auto &s = fake::state();
  s.set_mode_result = 1;
  faults().chown_fails = true;
  LogCapture log;
  int status = 0;
  EXPECT_EQ(commit_change(&status), 1);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(s.error_records, 0);
  EXPECT_EQ(s.mode_calls, std::vector<std::string>{s.cert_set_conf});
  EXPECT_TRUE(faults().chowned.empty());
  EXPECT_NE(read_cert_sets().find("cert=c2;"), std::string::npos);
}

// The last set removed leaves an empty file. A reader that refuses empty
// files refuses it at the next commit too, though this process wrote it.
TEST_F(FaultTest, EmptyFileWrittenLastIsStillRefused) {
  start_with("[only]\npath=web/server/https/0\n");
  faults().empty_file_refused = true;
  int status = 0;
  ASSERT_EQ(cert_set_write(cert_set_lookup("only"), nullptr, &status), 0);
  ASSERT_EQ(read_cert_sets(), "");
  auto &s = fake::state();
  LogCapture log;
  EXPECT_EQ(cert_set_write(nullptr, nullptr, &status), 1);
  const std::string expected =
      "Failed to open file '" + s.cert_set_conf + "', 1 File is empty";
  EXPECT_EQ(log.messages(), std::vector<std::string>{expected});
  EXPECT_EQ(s.error_msg, expected);
}

// Chown refused and then the write failed: both are logged in that order,
// the chown message being the recorded one.
TEST_F(FaultTest, ChownRefusedThenWriteFailed) {
  // No room for the temporary name beside the configuration: the write
  // fails.
  start_with(kConf);
  auto &s = fake::state();
  const std::string long_name = dir_ + "/" + std::string(252, 'c');
  ASSERT_EQ(rename(s.cert_set_conf.c_str(), long_name.c_str()), 0);
  s.cert_set_conf = long_name;
  faults().chown_fails = true;
  LogCapture log;
  int status = 0;
  EXPECT_EQ(commit_change(&status), 1);
  EXPECT_EQ(status, 1);
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Failed to chown file '" + s.cert_set_conf + "'");
  EXPECT_EQ(messages[1].rfind("Failed to write file '" + s.cert_set_conf + "', ", 0), 0u);
  EXPECT_EQ(s.error_records, 1);
  EXPECT_EQ(s.error_msg, messages[0]);
  EXPECT_NE(read_cert_sets().find("cert=c1;"), std::string::npos);
}

// The new file cannot be flushed to disk or renamed into place: the write
// fails with the system's reason after mode and ownership were applied, the
// configuration keeps its old text and the temporary file is gone.
TEST_F(FaultTest, FlushOrRenameFailureRemovesTheTemporaryFile) {
  struct Row {
    const char *name;
    int Faults::*fault;
    int err;
    std::string (*message)(const std::string &conf, int err);
  };
  const Row rows[] = {
      {"flush", &Faults::fsync_errno, EIO,
       [](const std::string &conf, int err) {
         return "Failed to write file “" + conf + ".tmp”: " + g_strerror(err);
       }},
      {"rename", &Faults::rename_errno, EACCES,
       [](const std::string &conf, int err) {
         return "Failed to rename file “" + conf + ".tmp” to “" + conf + "”: " +
                g_strerror(err);
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    cert_set_destroy();
    faults() = Faults();
    start_with(kConf);
    auto &s = fake::state();
    s.mode_calls.clear();
    s.error_code = 0;
    s.error_records = 0;
    const std::string before_text = read_cert_sets();
    faults().*row.fault = row.err;
    LogCapture log;
    int status = 0;
    EXPECT_EQ(commit_change(&status), 1);
    faults().*row.fault = 0;
    const std::string expected = "Failed to write file '" + s.cert_set_conf + "', " +
                                 std::to_string(g_file_error_from_errno(row.err)) + " " +
                                 row.message(s.cert_set_conf, row.err);
    EXPECT_EQ(log.messages(), std::vector<std::string>{expected});
    EXPECT_EQ(s.error_msg, expected);
    EXPECT_EQ(s.mode_calls, std::vector<std::string>{s.cert_set_conf});
    EXPECT_EQ(faults().chowned, std::vector<std::string>{s.cert_set_conf});
    EXPECT_EQ(read_cert_sets(), before_text);
    EXPECT_FALSE(g_file_test((s.cert_set_conf + ".tmp").c_str(), G_FILE_TEST_EXISTS));
  }
}

// Writes that stop short or are interrupted still give the whole text.
TEST_F(FaultTest, ShortAndInterruptedWritesGiveTheWholeFile) {
  start_with(kConf);
  int status = 0;
  ASSERT_EQ(commit_change(&status), 0);
  const std::string expected = read_cert_sets();
  ASSERT_GT(expected.size(), 3 * 16u);
  // The same change again, written in pieces: the file read in full first.
  write_file(fake::state().cert_set_conf, kConf);
  faults().choppy_writes = true;
  EXPECT_EQ(commit_change(&status), 0);
  faults().choppy_writes = false;
  EXPECT_GT(faults().writes, static_cast<int>(expected.size() / 16));
  EXPECT_EQ(read_cert_sets(), expected);
}

}  // namespace
