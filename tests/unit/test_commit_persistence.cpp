// The rewrite of the cert-set configuration after a commit: what the file
// holds, what survives a restart, who owns it, and each way the rewrite can
// fail with what it leaves on disk.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cert_set.h"
#include "fake_platform.h"
#include "fixture.h"
#include "log_capture.h"
#include "platform/certutil.h"
#include "test_commit_common.h"

namespace {

using commit_test::commit_web_with_cert_c2;
using commit_test::Group;
using commit_test::Ids;
using commit_test::parse_groups;
using commit_test::set_list;

const char kConf[] =
    "# cert sets of the device\n"
    "# do not edit while the service runs\n"
    "\n"
    "[web]\n"
    "# a comment inside a group\n"
    "path=event/client/http/0\n"
    "uid=1000\n"
    "cert=c1;c2;\n"
    "\n"
    "[mail]\n"
    "path=event/client/smtp/0\n"
    "trusted=t1;\n"
    "\n"
    "[by-hand]\n"
    "note=no path, so no set\n";

class PersistenceTest : public commit_test::CommitFixture {
 protected:
  // Commits (NULL, NULL): only the rewrite.
  int rewrite() {
    int status = 7;
    int rc = cert_set_write(nullptr, nullptr, &status);
    EXPECT_EQ(status, 0);
    return rc;
  }

  // Stops and starts again from the files on disk.
  void restart() {
    cert_set_destroy();
    ASSERT_EQ(cert_set_init(0), 0) << (cert_util_error_msg() ? cert_util_error_msg() : "");
  }

  // Names of the entries of the scratch directory (temporary files show up
  // here).
  std::vector<std::string> dir_entries() const {
    std::vector<std::string> names;
    if (GDir *dir = g_dir_open(dir_.c_str(), 0, nullptr)) {
      while (const char *n = g_dir_read_name(dir)) names.emplace_back(n);
      g_dir_close(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

const Group *find_group(const std::vector<Group> &groups, const std::string &name) {
  for (const auto &g : groups)
    if (g.name == name) return &g;
  return nullptr;
}

std::vector<std::string> key_names(const Group &g) {
  std::vector<std::string> keys;
  for (const auto &[k, v] : g.keys) keys.push_back(k);
  return keys;
}

// ---- content ------------------------------------------------------------------

TEST_F(PersistenceTest, FileHoldsExactlyTheRegisteredSetsKeysInOrder) {
  start_with(kConf);
  cert_set *web = cert_set_lookup("web");
  set_list(web->ca, std::vector<std::string>{"a2", "a1"});
  set_list(web->trusted, std::vector<std::string>{});
  ASSERT_EQ(rewrite(), 0);

  const std::string text = read_cert_sets();
  auto groups = parse_groups(text);
  ASSERT_EQ(groups.size(), 2u);
  const Group *w = find_group(groups, "web");
  const Group *m = find_group(groups, "mail");
  ASSERT_TRUE(w && m);
  EXPECT_EQ(w->keys, (std::vector<std::pair<std::string, std::string>>{
                         {"path", "event/client/http/0"},
                         {"cert", "c1;c2;"},
                         {"ca", "a2;a1;"},
                         {"trusted", ""},
                         {"uid", "1000"}}));
  EXPECT_EQ(key_names(*m), (std::vector<std::string>{"path", "trusted", "uid"}));
  // Comment lines above the first group survive, comments inside a group
  // and groups that describe no set do not.
  EXPECT_EQ(text.rfind("# cert sets of the device\n# do not edit while the service runs\n", 0),
            0u);
  EXPECT_EQ(text.find("a comment inside a group"), std::string::npos);
  EXPECT_EQ(text.find("by-hand"), std::string::npos);
}

// What a rewrite followed by a start gives back, list by list.
struct RoundTrip {
  const char *name;
  Ids list;
  const char *stored;  // the value in the file; nullptr: no key at all
};

void PrintTo(const RoundTrip &c, std::ostream *os) { *os << c.name; }

class RoundTripTest : public PersistenceTest,
                      public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTripTest, ListSurvivesRewriteAndRestart) {
  const RoundTrip &c = GetParam();
  start_with(kConf);
  set_list(cert_set_lookup("web")->trusted, c.list);
  ASSERT_EQ(rewrite(), 0);

  const auto groups = parse_groups(read_cert_sets());
  const Group *w = find_group(groups, "web");
  ASSERT_NE(w, nullptr);
  auto it = std::find_if(w->keys.begin(), w->keys.end(),
                         [](const auto &kv) { return kv.first == "trusted"; });
  if (c.stored == nullptr) {
    EXPECT_EQ(it, w->keys.end());
  } else {
    ASSERT_NE(it, w->keys.end());
    EXPECT_EQ(it->second, c.stored);
  }

  restart();
  cert_set *web = cert_set_lookup("web");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(as_vector(web->trusted), c.list ? *c.list : std::vector<std::string>{"<NULL>"});
}

INSTANTIATE_TEST_SUITE_P(
    Lists, RoundTripTest,
    ::testing::Values(
        RoundTrip{"null_list_has_no_key", std::nullopt, nullptr},
        RoundTrip{"empty_list_has_an_empty_key", std::vector<std::string>{}, ""},
        RoundTrip{"order_kept", std::vector<std::string>{"t2", "t1", "t3"}, "t2;t1;t3;"},
        RoundTrip{"ids_stored_encoded",
                  std::vector<std::string>{"a;b", "é x", "", "[x]"},
                  "a%3Bb;%C3%A9%20x;%;%5Bx%5D;"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PersistenceTest, UidWithTopBitSetSurvivesRestart) {
  start_with(kConf);
  cert_set_lookup("web")->uid = 0x80000001u;
  ASSERT_EQ(rewrite(), 0);
  const auto groups = parse_groups(read_cert_sets());
  const Group *w = find_group(groups, "web");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->keys.back(), (std::pair<std::string, std::string>{"uid", "-2147483647"}));
  restart();
  EXPECT_EQ(cert_set_lookup("web")->uid, 0x80000001u);
}

TEST_F(PersistenceTest, SetNameIsTheGroupNameByteForByte) {
  start_with("[web.v2_x-1]\npath=event/client/http/0\n");
  ASSERT_EQ(rewrite(), 0);
  EXPECT_NE(read_cert_sets().find("[web.v2_x-1]\n"), std::string::npos);
  restart();
  EXPECT_NE(cert_set_lookup("web.v2_x-1"), nullptr);
}

// ---- the call forms ---------------------------------------------------------

TEST_F(PersistenceTest, RemovalOfTheRegisteredRecord) {
  start_with(kConf);
  int status = 7;
  ASSERT_EQ(cert_set_write(cert_set_lookup("mail"), nullptr, &status), 0);
  EXPECT_EQ(status, 1);  // t1 went off through the service
  EXPECT_EQ(cert_set_lookup("mail"), nullptr);
  EXPECT_EQ(cert_set_size(), 1u);
  auto groups = parse_groups(read_cert_sets());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "web");
}

TEST_F(PersistenceTest, RemovalThroughACopyLeavesTheCopyToTheCaller) {
  start_with(kConf);
  rr::CertSetPtr copy(cert_set_copy_set(cert_set_lookup("web")));
  int status = 0;
  ASSERT_EQ(cert_set_write(copy.get(), nullptr, &status), 0);
  EXPECT_EQ(cert_set_lookup("web"), nullptr);
  EXPECT_STREQ(copy->name, "web");  // still readable: the copy was not freed
  EXPECT_EQ(find_group(parse_groups(read_cert_sets()), "web"), nullptr);
}

TEST_F(PersistenceTest, RemovalOfANameNoSetHasChangesOnlyTheFile) {
  start_with(kConf);
  auto ghost = commit_test::make_set("ghost", "x/client/y/0", {}, {}, {});
  int status = 0;
  ASSERT_EQ(cert_set_write(ghost.get(), nullptr, &status), 0);
  EXPECT_EQ(cert_set_size(), 2u);
  EXPECT_EQ(parse_groups(read_cert_sets()).size(), 2u);
}

TEST_F(PersistenceTest, UnregisteredNewSetIsDeliveredButNotWritten) {
  start_with(kConf);
  auto fresh = commit_test::make_set("fresh", "event/client/ftp/0",
                                     std::vector<std::string>{"c1"}, {}, {});
  int status = 0;
  ASSERT_EQ(cert_set_write(nullptr, fresh.get(), &status), 0);
  EXPECT_EQ(fake::state().sent,
            (std::vector<std::vector<fake::Op>>{{{"c1", 1, "event/client/ftp/0"}}}));
  EXPECT_EQ(find_group(parse_groups(read_cert_sets()), "fresh"), nullptr);
}

// A failed delivery writes nothing, but the next successful commit of any set
// saves the edit it left in memory.
TEST_F(PersistenceTest, EditLeftByAFailedCommitIsSavedByTheNext) {
  start_with(kConf);
  fake::state().answer = 0;
  int status = 0;
  ASSERT_EQ(commit_web_with_cert_c2(&status), 1);
  EXPECT_NE(read_cert_sets().find("cert=c1;c2;"), std::string::npos);
  fake::state().answer = 1;
  ASSERT_EQ(rewrite(), 0);
  EXPECT_NE(read_cert_sets().find("cert=c2;\n"), std::string::npos);
}

// ---- attributes ---------------------------------------------------------------

// Written by root the file goes to the service user, written by anyone else
// to the writer; the certificate group and mode 0660 either way.
TEST_F(PersistenceTest, ModeOwnerAndGroup) {
  const bool root = getuid() == 0;
  struct Row {
    const char *name;
    bool writer_is_root;
  };
  for (const Row &row : {Row{"writer_is_root", true}, Row{"writer_is_not_root", false}}) {
    SCOPED_TRACE(row.name);
    cert_set_destroy();
    start_with(kConf);
    auto &s = fake::state();
    // The fake's "root" is whoever runs the test in the first row, so both
    // branches run without privileges; chown to a foreign owner needs root.
    s.uid_root = row.writer_is_root ? getuid() : getuid() + 1;
    s.uid_wsd = root ? 4242 : getuid();
    s.gid_cert = root ? 4343 : getgid();
    g_chmod(s.cert_set_conf.c_str(), 0600);
    ASSERT_EQ(rewrite(), 0);

    struct stat st;
    ASSERT_EQ(stat(s.cert_set_conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, row.writer_is_root ? s.uid_wsd : getuid());
    EXPECT_EQ(st.st_gid, s.gid_cert);
    EXPECT_EQ(s.mode_calls, std::vector<std::string>{s.cert_set_conf});
    s.mode_calls.clear();
  }
}

// ---- failures ---------------------------------------------------------------------

TEST_F(PersistenceTest, LoadFailureLeavesTheFileAlone) {
  struct Row {
    const char *name;
    void (*damage)(const std::string &path);
  };
  const Row rows[] = {
      {"file_gone", [](const std::string &p) { g_unlink(p.c_str()); }},
      {"file_unreadable_as_key_file",
       [](const std::string &p) { write_file(p, "[]\npath=x\n"); }},
      {"path_is_a_directory",
       [](const std::string &p) {
         g_unlink(p.c_str());
         g_mkdir(p.c_str(), 0700);
       }},
      {"path_is_a_dangling_link",
       [](const std::string &p) {
         g_unlink(p.c_str());
         ASSERT_EQ(symlink((p + ".nowhere").c_str(), p.c_str()), 0);
       }},
  };
  // Each damage also after a rewrite of this process's own: what it wrote
  // last is no stand-in for a file that is no longer there.
  const std::size_t row_count = std::size(rows);
  for (std::size_t pass = 0; pass < 2 * row_count; ++pass) {
    const Row &row = rows[pass % row_count];
    const bool rewritten_first = pass >= row_count;
    SCOPED_TRACE(std::string(row.name) + (rewritten_first ? ", after a rewrite" : ""));
    cert_set_destroy();
    g_rmdir(fake::state().cert_set_conf.c_str());
    g_unlink(fake::state().cert_set_conf.c_str());
    start_with(kConf);
    if (rewritten_first) {
      ASSERT_EQ(rewrite(), 0);
    }
    auto &s = fake::state();
    s.error_code = 0;
    s.error_records = 0;
    s.mode_calls.clear();
    row.damage(s.cert_set_conf);
    const std::string before_text = read_cert_sets();

    // The message carries what the key-file reader says about the path.
    GKeyFile *probe = g_key_file_new();
    GError *error = nullptr;
    ASSERT_FALSE(g_key_file_load_from_file(probe, s.cert_set_conf.c_str(),
                                           G_KEY_FILE_KEEP_COMMENTS, &error));
    const std::string expected = "Failed to open file '" + s.cert_set_conf + "', " +
                                 std::to_string(error->code) + " " + error->message;
    g_error_free(error);
    g_key_file_free(probe);

    // A removal: the set leaves the registry even though the file is not
    // rewritten.
    LogCapture log;
    int status = 7;
    EXPECT_EQ(cert_set_write(cert_set_lookup("web"), nullptr, &status), 1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(log.messages(), std::vector<std::string>{expected});
    EXPECT_TRUE(log.all_plain_warnings());
    EXPECT_EQ(s.error_code, 1);
    EXPECT_EQ(s.error_msg, expected);
    EXPECT_EQ(cert_set_lookup("web"), nullptr);
    EXPECT_TRUE(s.mode_calls.empty());
    EXPECT_EQ(read_cert_sets(), before_text);
  }
}

TEST_F(PersistenceTest, IdThatCannotBeStoredStopsBeforeWriting) {
  start_with(kConf);
  const std::string before_text = read_cert_sets();
  auto &s = fake::state();
  s.encode_refuse = {"c2"};
  LogCapture log;
  EXPECT_EQ(rewrite(), 1);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(s.error_records, 0);
  EXPECT_TRUE(s.mode_calls.empty());
  EXPECT_EQ(read_cert_sets(), before_text);
  EXPECT_EQ(dir_entries(), (std::vector<std::string>{"cert_properties.conf",
                                                     "cert_set.conf", "root"}));
}

// The mode is set after the new text is in place; when it fails the commit
// fails silently with the file rewritten.
TEST_F(PersistenceTest, ModeRefusedFailsSilentlyAfterTheWrite) {
  start_with(kConf);
  auto &s = fake::state();
  s.set_mode_result = 1;
  LogCapture log;
  EXPECT_EQ(rewrite(), 1);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(s.error_records, 0);
  EXPECT_EQ(read_cert_sets().find("by-hand"), std::string::npos);
}

// A configuration whose name leaves no room for the temporary name beside it
// (the name plus ".tmp" exceeds the longest file name) can be read,
// chmod-ed and chown-ed but not replaced: this fails the write the same way
// for root and for anyone else.
class UnwritableTest : public PersistenceTest {
 protected:
  // Starts with |conf| under the usual name, then moves the file to a name
  // of 252 bytes, where the commit finds it.
  void start_long_named(const std::string &conf) {
    start_with(conf);
    auto &s = fake::state();
    const std::string long_name = dir_ + "/" + std::string(252, 'c');
    ASSERT_EQ(g_rename(s.cert_set_conf.c_str(), long_name.c_str()), 0);
    s.cert_set_conf = long_name;
  }
};

TEST_F(UnwritableTest, WriteFailureReportedAfterModeAndOwnership) {
  start_long_named(kConf);
  auto &s = fake::state();
  s.uid_root = getuid();
  s.uid_wsd = getuid();
  s.gid_cert = getgid();
  g_chmod(s.cert_set_conf.c_str(), 0600);
  const std::string before_text = read_cert_sets();
  const auto before_entries = dir_entries();

  // The write's error, in the file-error domain, names the temporary file.
  const std::string expected =
      "Failed to write file '" + s.cert_set_conf + "', " +
      std::to_string(g_file_error_from_errno(ENAMETOOLONG)) + " Failed to remove file “" +
      s.cert_set_conf + ".tmp”: " + g_strerror(ENAMETOOLONG);

  LogCapture log;
  int status = 0;
  EXPECT_EQ(commit_web_with_cert_c2(&status), 1);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(log.messages(), std::vector<std::string>{expected});
  EXPECT_TRUE(log.all_plain_warnings());
  EXPECT_EQ(s.error_msg, expected);
  EXPECT_EQ(read_cert_sets(), before_text);
  EXPECT_EQ(dir_entries(), before_entries);  // no temporary file left behind
  // Mode and ownership were applied to the file as it stands.
  struct stat st;
  ASSERT_EQ(stat(s.cert_set_conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

// The owner is set on what stands at the configuration's path, never through
// a link there: after a failed write a link planted in the file's place
// keeps its target's owner.
TEST_F(UnwritableTest, LinkInPlaceOfTheFileKeepsItsTargetsOwner) {
  if (getuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  start_long_named(kConf);
  auto &s = fake::state();
  s.uid_root = getuid();
  s.uid_wsd = 4242;
  s.gid_cert = 4343;
  // The link's target holds a readable configuration, so the rewrite gets as
  // far as the write, which the long name makes fail.
  const std::string elsewhere = dir_ + "/elsewhere";
  const std::string target = elsewhere + "/target";
  ASSERT_EQ(g_mkdir(elsewhere.c_str(), 0700), 0);
  write_file(target, read_cert_sets());
  ASSERT_EQ(unlink(s.cert_set_conf.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), s.cert_set_conf.c_str()), 0);

  EXPECT_EQ(rewrite(), 1);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_gid, getgid());
  ASSERT_EQ(lstat(s.cert_set_conf.c_str(), &st), 0);
  ASSERT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
}

// A failing chown of a non-root writer: the group is one it does not belong
// to. As root chown succeeds with any ids; the interposed chown of the fault
// program covers that case.
TEST_F(PersistenceTest, ChownRefusedForANonRootWriter) {
  if (getuid() == 0) GTEST_SKIP() << "root may hand the file to any group";
  gid_t foreign = 0;
  gid_t groups[256];
  int n = getgroups(256, groups);
  auto member = [&](gid_t g) { return g == getgid() || std::find(groups, groups + n, g) != groups + n; };
  while (member(foreign)) ++foreign;
  start_with(kConf);
  auto &s = fake::state();
  s.uid_root = 0;
  s.gid_cert = foreign;
  LogCapture log;
  EXPECT_EQ(rewrite(), 0);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Failed to chown file '" + s.cert_set_conf + "'"});
  EXPECT_EQ(read_cert_sets().find("by-hand"), std::string::npos);
}

TEST_F(PersistenceTest, SuccessfulRewriteLeavesNoTemporaryFile) {
  start_with(kConf);
  const auto before = dir_entries();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rewrite(), 0);
  EXPECT_EQ(dir_entries(), before);
}

// ---- what an interrupted rewrite left behind -----------------------------------

// The temporary file of a rewrite that was killed before its rename, or
// anything else standing at its name, does not stop the next rewrite: it is
// removed as such, a link without touching what it points to. Only a
// directory there cannot be removed; then the write fails and is reported,
// and the configuration stays as it was.
class LeftoverTest : public PersistenceTest {
 protected:
  std::string temp() const { return fake::state().cert_set_conf + ".tmp"; }
  // A file outside the configuration's directory that a link points to.
  std::string outside() const { return dir_ + "/elsewhere/target"; }
  void write_outside(const std::string &text) {
    g_mkdir((dir_ + "/elsewhere").c_str(), 0700);
    write_file(outside(), text);
  }
};

struct Leftover {
  const char *name;
  void (*plant)(const std::string &temp, const std::string &outside);
};

void PrintTo(const Leftover &c, std::ostream *os) { *os << c.name; }

class LeftoverRemovedTest : public LeftoverTest,
                            public ::testing::WithParamInterface<Leftover> {};

TEST_P(LeftoverRemovedTest, RewriteReplacesTheFileAndRemovesTheLeftover) {
  start_with(kConf);
  write_outside("not the configuration\n");
  const auto before = dir_entries();
  ASSERT_EQ(chmod(outside().c_str(), 0604), 0);
  struct stat outside_before;
  ASSERT_EQ(stat(outside().c_str(), &outside_before), 0);
  // Once on a file read in full, once on the file this process wrote last.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "first rewrite" : "rewrite of its own file");
    GetParam().plant(temp(), outside());
    LogCapture log;
    ASSERT_EQ(rewrite(), 0);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(dir_entries(), before);
    const std::string text = read_cert_sets();
    EXPECT_EQ(text.find("by-hand"), std::string::npos);
    EXPECT_EQ(parse_groups(text).size(), 2u);
    struct stat st;
    ASSERT_EQ(lstat(fake::state().cert_set_conf.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
  }
  // What a link pointed to is untouched.
  EXPECT_EQ(read_file(outside()), "not the configuration\n");
  struct stat outside_after;
  ASSERT_EQ(stat(outside().c_str(), &outside_after), 0);
  EXPECT_EQ(outside_after.st_mode, outside_before.st_mode);
  EXPECT_EQ(outside_after.st_uid, outside_before.st_uid);
  EXPECT_EQ(outside_after.st_gid, outside_before.st_gid);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LeftoverRemovedTest,
    ::testing::Values(
        Leftover{"half_written_file",
                 [](const std::string &t, const std::string &) {
                   write_file(t, "# cert sets of the device\n[web]\npath=event/cl");
                 }},
        Leftover{"read_only_file",
                 [](const std::string &t, const std::string &) {
                   write_file(t, "x");
                   ASSERT_EQ(chmod(t.c_str(), 0400), 0);
                 }},
        Leftover{"link_to_a_file_outside",
                 [](const std::string &t, const std::string &o) {
                   ASSERT_EQ(symlink(o.c_str(), t.c_str()), 0);
                 }},
        Leftover{"dangling_link",
                 [](const std::string &t, const std::string &o) {
                   ASSERT_EQ(symlink((o + ".nowhere").c_str(), t.c_str()), 0);
                 }},
        Leftover{"fifo",
                 [](const std::string &t, const std::string &) {
                   ASSERT_EQ(mkfifo(t.c_str(), 0600), 0);
                 }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LeftoverTest, DirectoryInTheWayFailsTheWriteCleanly) {
  start_with(kConf);
  ASSERT_EQ(rewrite(), 0);  // the file is now this process's own
  const std::string before_text = read_cert_sets();
  ASSERT_EQ(g_mkdir(temp().c_str(), 0700), 0);
  write_file(temp() + "/inside", "kept");
  const auto before_entries = dir_entries();
  auto &s = fake::state();
  s.mode_calls.clear();
  s.error_code = 0;
  s.error_records = 0;

  LogCapture log;
  int status = 0;
  EXPECT_EQ(commit_web_with_cert_c2(&status), 1);
  const std::string expected =
      "Failed to write file '" + s.cert_set_conf + "', " +
      std::to_string(g_file_error_from_errno(EISDIR)) + " Failed to remove file “" + temp() +
      "”: " + g_strerror(EISDIR);
  EXPECT_EQ(log.messages(), std::vector<std::string>{expected});
  EXPECT_TRUE(log.all_plain_warnings());
  EXPECT_EQ(s.error_code, 1);
  EXPECT_EQ(s.error_msg, expected);
  EXPECT_EQ(s.mode_calls, std::vector<std::string>{s.cert_set_conf});
  EXPECT_EQ(read_cert_sets(), before_text);
  EXPECT_EQ(dir_entries(), before_entries);
  EXPECT_EQ(read_file(temp() + "/inside"), "kept");

  // Once the directory is gone the edit left in memory is saved.
  ASSERT_EQ(unlink((temp() + "/inside").c_str()), 0);
  ASSERT_EQ(g_rmdir(temp().c_str()), 0);
  ASSERT_EQ(rewrite(), 0);
  EXPECT_NE(read_cert_sets().find("cert=c2;\n"), std::string::npos);
}


}  // namespace

// ---- a file rewritten again ---------------------------------------------------

// A rewrite of the file this process wrote last gives the same text as a
// rewrite that reads a file of that content from scratch.
class RewriteAgainTest : public PersistenceTest,
                         public ::testing::WithParamInterface<const char *> {};

TEST_P(RewriteAgainTest, SameTextAsAFullRead) {
  start_with(std::string(GetParam()) + "[web]\npath=event/client/http/0\ncert=c1;\n");
  ASSERT_EQ(rewrite(), 0);
  ASSERT_EQ(rewrite(), 0);
  const std::string again = read_cert_sets();
  // The same content plus a blank line at the end (which belongs to the last
  // group and so does not survive) is a different file: read in full.
  write_cert_sets(again + "\n");
  ASSERT_EQ(rewrite(), 0);
  EXPECT_EQ(read_cert_sets(), again);
  EXPECT_EQ(again.rfind(GetParam(), 0), 0u) << again;
}

INSTANTIATE_TEST_SUITE_P(TopLines, RewriteAgainTest,
                         ::testing::Values("", "# one\n", "# a\n\n# b\n\n\n",
                                           "   # indented\n\t\n", "#\n#\n",
                                           "# ü\n"));

TEST_F(PersistenceTest, NoSetsOnlyComments) {
  start_with("# nothing here yet\n");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rewrite(), 0);
    EXPECT_EQ(read_cert_sets(), "# nothing here yet\n");
  }
}

// Changes made to the file between two commits are seen by the second.
TEST_F(PersistenceTest, FileChangedBetweenCommits) {
  start_with(kConf);
  ASSERT_EQ(rewrite(), 0);
  write_cert_sets("# replaced by hand\n[hand]\npath=x/client/y/0\n" + read_cert_sets());
  ASSERT_EQ(rewrite(), 0);
  const std::string text = read_cert_sets();
  EXPECT_EQ(text.rfind("# replaced by hand\n", 0), 0u) << text;
  EXPECT_EQ(text.find("[hand]"), std::string::npos);
  EXPECT_EQ(parse_groups(text).size(), 2u);
}

TEST_F(PersistenceTest, FileSpoiledBetweenCommitsIsRefused) {
  start_with(kConf);
  ASSERT_EQ(rewrite(), 0);
  std::string text = read_cert_sets();
  // Same size, no longer a key file.
  text[text.find("[web]") + 4] = '[';
  write_cert_sets(text);
  LogCapture log;
  EXPECT_EQ(rewrite(), 1);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0].rfind("Failed to open file '" + fake::state().cert_set_conf + "', 1 ", 0), 0u)
      << log.messages()[0];
  EXPECT_EQ(read_cert_sets(), text);
}
