// What a start reads from the two files: the inventory, the records and
// their lists, one list key at a time, and a start over a started registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "log_capture.h"
#include "platform/certutil.h"
#include "registry/registry.h"
#include "registry_helpers.h"

namespace {

using Strings = std::vector<std::string>;
// as_vector gives this for a NULL list, so a test can tell a key that is absent from one that is
// present but empty, which compares equal to {}.
const Strings kNull = {"<NULL>"};
using registry_helpers::sorted_keys;

using LoaderContents = RegistryTest;

TEST_F(LoaderContents, InventoryIdsAreDecodedAndSortedByType) {
  // The group name is the encoded id: "c%201" becomes "c 1", "t%2F1" becomes "t/1", and a lone "%"
  // stands for the empty id, which is why the CA table is expected to hold "".
  write_file(fake::state().properties_conf,
             "# installed certificates\n"
             "[c%201]\ntype=cert\nfile=/x\n"
             "[%]\ntype=ca\n"
             "[t%2F1]\ntype=trusted\n"
             "[c2]\ntype=cert\n");
  write_cert_sets("");
  ASSERT_EQ(cert_set_init(0), 0);
  EXPECT_EQ(sorted_keys(rr::registry.cert_id_table), (Strings{"c 1", "c2"}));
  EXPECT_EQ(sorted_keys(rr::registry.ca_id_table), (Strings{""}));
  EXPECT_EQ(sorted_keys(rr::registry.trusted_id_table), (Strings{"t/1"}));
  // Key and value are two copies of the id.
  gpointer key, value;
  ASSERT_TRUE(g_hash_table_lookup_extended(rr::registry.cert_id_table, "c2", &key, &value));
  EXPECT_STREQ(static_cast<char *>(value), "c2");
  EXPECT_NE(key, value);
}

TEST_F(LoaderContents, TypeNamesComeFromThePlatform) {
  // The names are changed before the start, because the loader compares each type value with what
  // the platform reports while it reads the inventory.
  fake::state().type_cert = "own";
  fake::state().type_ca = "authority";
  fake::state().type_trusted = "peer";
  write_file(fake::state().properties_conf,
             "[x]\ntype=own\n[y]\ntype=authority\n[z]\ntype=peer\n");
  write_cert_sets("");
  ASSERT_EQ(cert_set_init(0), 0);
  EXPECT_EQ(cert_set_is_cert("x"), 1);
  EXPECT_EQ(cert_set_is_ca("y"), 1);
  EXPECT_EQ(cert_set_is_trusted("z"), 1);

  LogCapture log;
  // The platform names are still the changed ones, so the literal "cert" now matches none of the
  // three kinds. An unknown type fails the whole start, logging the specific message first and the
  // general one after it.
  write_file(fake::state().properties_conf, "[x]\ntype=cert\n");
  EXPECT_EQ(cert_set_init(0), 1);
  EXPECT_EQ(log.messages(), (Strings{"Invalid type: cert", "Error while reading conf file"}));
}

// Where the platform gives two kinds the same type name, the id goes into the
// first of cert, CA and trusted that has it, and into no other table.
TEST_F(LoaderContents, SharedTypeNameSelectsTheFirstKind) {
  struct Case {
    const char *cert, *ca, *trusted;
    int is_cert, is_ca, is_trusted;
  };
  // Every row loads the same id of type "x" and only the platform's names vary. In the second row
  // cert is "own" and does not match, so the id falls through to CA and stops there, although
  // trusted is "x" as well.
  const std::vector<Case> cases = {
      {"x", "x", "x", 1, 0, 0},
      {"own", "x", "x", 0, 1, 0},
      {"x", "authority", "x", 1, 0, 0},
      {"own", "authority", "x", 0, 0, 1},
  };
  write_cert_sets("");
  write_file(fake::state().properties_conf, "[id]\ntype=x\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.cert) + "/" + c.ca + "/" + c.trusted);
    fake::state().type_cert = c.cert;
    fake::state().type_ca = c.ca;
    fake::state().type_trusted = c.trusted;
    ASSERT_EQ(cert_set_init(0), 0);
    EXPECT_EQ(cert_set_is_cert("id"), c.is_cert);
    EXPECT_EQ(cert_set_is_ca("id"), c.is_ca);
    EXPECT_EQ(cert_set_is_trusted("id"), c.is_trusted);
    cert_set_destroy();
  }
}

// A properties file without groups is an empty inventory, not an error.
TEST_F(LoaderContents, PropertiesWithoutGroupsGiveEmptyTables) {
  for (const char *text : {"", "\n\n", "# only a comment\n"}) {
    SCOPED_TRACE(text);
    write_file(fake::state().properties_conf, text);
    // Two sets are present so that the size check below shows the second file is still read after
    // an empty inventory.
    write_cert_sets("[s1]\npath=a/client/b/0\n[s2]\npath=a/client/b/1\n");
    LogCapture log;
    ASSERT_EQ(cert_set_init(0), 0);
    for (GHashTable *t : {rr::registry.cert_id_table, rr::registry.ca_id_table,
                          rr::registry.trusted_id_table}) {
      // The tables have to exist even with nothing in them; a missing table and an empty one are
      // different results here.
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(g_hash_table_size(t), 0u);
    }
    EXPECT_EQ(cert_set_size(), 2u);
    EXPECT_TRUE(log.entries().empty());
    cert_set_destroy();
  }
}

TEST_F(LoaderContents, RecordsMapEveryKeyOfTheirGroup) {
  struct Case {
    const char *group;  // the whole group as written
    const char *name;
    const char *path;
    Strings cert, ca, trusted;
    unsigned uid;
  };
  // An absent list key gives NULL and an empty value gives an empty list; order and repeats are
  // kept, so "c1;c1" stays two entries. A missing uid is 0, and -2 wraps to 4294967296 - 2 =
  // 4294967294. The path goes through the key file's own escapes, where \s is a space, and not
  // through the id encoding.
  const std::vector<Case> cases = {
      {"[only-path]\npath=web/server/https/0\n", "only-path", "web/server/https/0", kNull,
       kNull, kNull, 0},
      {"[empty-lists]\npath=p/client/q/0\ncert=\nca=\ntrusted=\n", "empty-lists",
       "p/client/q/0", {}, {}, {}, 0},
      {"[order]\npath=p/client/q/1\nca=a3;a1;a2\nuid=12\n", "order", "p/client/q/1", kNull,
       {"a3", "a1", "a2"}, kNull, 12},
      {"[dups]\npath=p/client/q/2\ncert=c1;c1\n", "dups", "p/client/q/2", {"c1", "c1"},
       kNull, kNull, 0},
      {"[encoded]\npath=p/client/q/3\ntrusted=t%201;t%3B2\n", "encoded", "p/client/q/3",
       kNull, kNull, {"t 1", "t;2"}, 0},
      // Keys in any order; the set name is taken as written, never decoded.
      {"[a%41]\nuid=3\ntrusted=t1\npath=x/server/y/0\n", "a%41", "x/server/y/0", kNull,
       kNull, {"t1"}, 3},
      // A negative number in the file is a uid with the top bit set.
      {"[top-bit]\npath=p/client/q/4\nuid=-2\n", "top-bit", "p/client/q/4", kNull, kNull,
       kNull, 4294967294u},
      {"[escaped path]\npath=p/client/q\\s/5\n", "escaped path", "p/client/q /5", kNull,
       kNull, kNull, 0},
  };
  std::string text = "# sets of this device\n";
  for (const Case &c : cases) text += c.group;
  // All groups go into one file and one start, so a value leaking from one record into the next
  // would show up in the checks below.
  start_with(text);
  EXPECT_EQ(cert_set_size(), cases.size());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cert_set *set = cert_set_lookup(c.name);
    ASSERT_NE(set, nullptr);
    EXPECT_STREQ(set->name, c.name);
    EXPECT_STREQ(set->path, c.path);
    EXPECT_EQ(as_vector(set->cert), c.cert);
    EXPECT_EQ(as_vector(set->ca), c.ca);
    EXPECT_EQ(as_vector(set->trusted), c.trusted);
    EXPECT_EQ(set->uid, c.uid);
    // Registered under its own name string.
    gpointer key = nullptr;
    ASSERT_TRUE(g_hash_table_lookup_extended(rr::registry.set_table, c.name, &key, nullptr));
    // This compares addresses, not text. The table borrows the set's name as its key, so freeing
    // or replacing the name while the set is registered would leave the table with a dangling key.
    EXPECT_EQ(key, set->name);
  }
}

TEST_F(LoaderContents, GroupsWithoutPathDescribeNoSet) {
  LogCapture log;
  // An empty path counts as no path. In a group that has one, "ca=%zz" would fail the start and
  // "uid=abc" would log a warning.
  start_with("[nopath]\ncert=c1\nuid=abc\n[emptypath]\npath=\nca=%zz\n[s]\npath=a/client/b/0\n");
  EXPECT_EQ(take_vector(cert_set_names()), (Strings{"s"}));
  // Their other keys are never read, so the bad ones go unnoticed.
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(fake::state().error_records, 0);
}

TEST_F(LoaderContents, DuplicateGroupsMergeAndTheLastValueWins) {
  // The key-file reader joins both [s] blocks into one group: the path from the first block stays,
  // and the later cert value replaces c1 instead of being appended to it.
  start_with("[s]\npath=a/client/b/0\ncert=c1\n[t]\npath=a/client/b/1\n[s]\ncert=c2\n");
  EXPECT_EQ(cert_set_size(), 2u);
  EXPECT_EQ(as_vector(cert_set_lookup("s")->cert), (Strings{"c2"}));
}

TEST_F(LoaderContents, ModeSettingsFollowTheEntryPoint) {
  write_properties({{"c1", "cert"}});
  write_cert_sets("");
  // 7 rather than 1 shows that the argument is stored as given and not reduced to a flag.
  ASSERT_EQ(cert_set_init(7), 0);
  EXPECT_EQ(rr::registry.server_mode, 0);
  EXPECT_EQ(rr::registry.use_mainloop, 7);
  EXPECT_EQ(rr::registry.owner_uid, static_cast<unsigned>(getuid()));
  cert_set_destroy();
  // The largest 32-bit value would show up a uid that is narrowed or clamped to a signed range on
  // its way into the registry.
  ASSERT_EQ(cert_set_init_server(4294967295u), 0);
  EXPECT_EQ(rr::registry.server_mode, 1);
  EXPECT_EQ(rr::registry.use_mainloop, 0);
  EXPECT_EQ(rr::registry.owner_uid, 4294967295u);
}

// A failed list leaves the set registered with what was read of it.
TEST_F(LoaderContents, FailedListKeepsTheListsReadSoFar) {
  struct Case {
    const char *group;
    Strings cert, ca, trusted;
  };
  // A bad id ends its list at the entries before it, and later keys stay NULL because they are not
  // reached. "%41" is refused although its hex digits are valid, and as the first entry it leaves
  // an empty list, not NULL. "\q" is an error of the key file itself, so the whole value is
  // unreadable and even t1 is lost.
  const std::vector<Case> cases = {
      {"cert=c1;c%zz;c2\nca=a1\n", {"c1"}, kNull, kNull},
      {"cert=c1\nca=%41\ntrusted=t1\n", {"c1"}, {}, kNull},
      {"cert=c1\nca=a1;a2\ntrusted=t1;t\\q\n", {"c1"}, {"a1", "a2"}, kNull},
      {"trusted=t1;t2;x%2\n", kNull, kNull, {"t1", "t2"}},
  };
  write_properties({{"c1", "cert"}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.group);
    // The failing set stands between two good ones: groups load in file order, so "before" and "s"
    // are registered and "after" is not, which makes the expected size 2.
    write_cert_sets(std::string("[before]\npath=a/client/b/0\n[s]\npath=a/client/b/1\n") +
                    c.group + "uid=9\n[after]\npath=a/client/b/2\n");
    // The start reports failure but leaves the registry filled, so it still has to be destroyed
    // before the next case.
    ASSERT_EQ(cert_set_init(0), 1);
    EXPECT_EQ(cert_set_size(), 2u);
    EXPECT_EQ(cert_set_lookup("after"), nullptr);
    cert_set *set = cert_set_lookup("s");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(as_vector(set->cert), c.cert);
    EXPECT_EQ(as_vector(set->ca), c.ca);
    EXPECT_EQ(as_vector(set->trusted), c.trusted);
    EXPECT_EQ(set->uid, 0u) << "uid is read after the lists";
    cert_set_destroy();
  }
}

TEST_F(LoaderContents, BadUidIsReportedAndTheLoadGoesOn) {
  LogCapture log;
  // "12x" is not a number and 99999999999 does not fit an int. Unlike a bad list, either one only
  // leaves the uid at 0, and the set c behind them still loads.
  start_with("[a]\npath=a/client/b/0\nuid=12x\n[b]\npath=a/client/b/1\nuid=99999999999\n"
             "[c]\npath=a/client/b/2\nuid=8\n");
  EXPECT_EQ(cert_set_lookup("a")->uid, 0u);
  EXPECT_EQ(cert_set_lookup("b")->uid, 0u);
  EXPECT_EQ(cert_set_lookup("c")->uid, 8u);
  ASSERT_EQ(log.messages().size(), 2u);
  EXPECT_TRUE(log.all_plain_warnings());
  // The first error stays the recorded one.
  EXPECT_EQ(fake::state().error_records, 1);
  // The curly quotes are part of the search, since a bare "a" would match almost any message;
  // quoted, it ties the record to set a and not to set b.
  EXPECT_NE(std::string(cert_util_error_msg()).find("\u201ca\u201d"), std::string::npos);
}

TEST_F(LoaderContents, EarlierRecordedErrorStaysRecorded) {
  cert_util_error_code_msg(13, g_strdup("earlier"));
  write_properties({{"c1", "cert"}});
  write_cert_sets("[s]\npath=a/client/b/0\ncert=%zz\n");
  LogCapture log;
  EXPECT_EQ(cert_set_init(0), 1);
  // The failure is still logged; only the recorded code and message are kept from being
  // overwritten. The single record counted below is the one made by the test itself.
  EXPECT_EQ(log.messages(), (Strings{"Error decoding conf file"}));
  EXPECT_EQ(cert_util_error_code(), 13);
  EXPECT_STREQ(cert_util_error_msg(), "earlier");
  EXPECT_EQ(fake::state().error_records, 1);
}

// ---- one list key -----------------------------------------------------------

class ReadEncodedList : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    key_file_ = g_key_file_new();
  }
  void TearDown() override {
    g_key_file_free(key_file_);
    RegistryTest::TearDown();
  }
  void load(const char *text) {
    // Loading replaces what the key file held before, so one object can serve a whole table of
    // cases. The length -1 means the text ends at its NUL.
    ASSERT_TRUE(g_key_file_load_from_data(key_file_, text, -1, G_KEY_FILE_NONE, nullptr));
  }
  GKeyFile *key_file_ = nullptr;
};

TEST_F(ReadEncodedList, AbsentOrUnreadableKeyLeavesTheTargetAlone) {
  load("[g]\nbad=a\\q\n");
  // A non-NULL address that belongs to the test: had the function stored NULL or a new list,
  // target would no longer equal it. It lives on the stack, so it must not be passed to
  // g_strfreev.
  char *sentinel[] = {nullptr};
  char **target = sentinel;
  LogCapture log;
  // An absent key counts as success and is not logged, which is how optional lists stay NULL in a
  // record.
  EXPECT_EQ(rr::read_encoded_list(&target, key_file_, "g", "cert"), 0);
  EXPECT_EQ(target, sentinel);
  EXPECT_TRUE(log.entries().empty());

  EXPECT_EQ(rr::read_encoded_list(&target, key_file_, "g", "bad"), 1);
  EXPECT_EQ(target, sentinel);
  EXPECT_EQ(log.messages(),
            (Strings{"Failed to read 'bad' entry in '" + fake::state().cert_set_conf +
                     "', 5 Key file contains key \u201cbad\u201d which has a value that "
                     "cannot be interpreted."}));
  EXPECT_TRUE(log.all_plain_warnings());
  EXPECT_EQ(fake::state().error_records, 0) << "logged only";
}

TEST_F(ReadEncodedList, DecodesUpToTheFirstFailure) {
  struct Case {
    const char *value;
    int result;
    Strings list;
  };
  // A trailing separator adds no entry, so "x;y;" is two ids. An empty entry is an error, because
  // the empty id has to be written as "%"; ";x" therefore fails at once with nothing decoded.
  const std::vector<Case> cases = {
      {"", 0, {}},
      {"x", 0, {"x"}},
      {"x;y;", 0, {"x", "y"}},
      {"%;a%3Bb;%25", 0, {"", "a;b", "%"}},
      {"x;%zz;y", 1, {"x"}},
      {"%zz", 1, {}},
      {"x;y;a%41", 1, {"x", "y"}},
      {";x", 1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    load((std::string("[g]\nk=") + c.value + "\n").c_str());
    char **target = nullptr;
    EXPECT_EQ(rr::read_encoded_list(&target, key_file_, "g", "k"), c.result);
    // Once the key could be read the target is set, even when the first entry fails, so the caller
    // has a list to free on both results.
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(as_vector(target), c.list);
    g_strfreev(target);
  }
}

// ---- a start over a started registry ------------------------------------------

TEST_F(LoaderContents, SecondStartReplacesEverythingOnTheSameLock) {
  fake::state().lock_handle = 6;
  start_with("[old]\npath=a/client/b/0\ncert=c1\n", /*server_mode=*/1);
  ASSERT_NE(cert_set_lookup("old"), nullptr);

  // There is no destroy before the second start; the new files share no set name or id with the
  // old ones, so anything left over would be visible.
  write_properties({{"n1", "cert"}, {"n2", "trusted"}});
  write_cert_sets("[new]\npath=a/client/b/0\ncert=n1\n");
  LogCapture log;
  ASSERT_EQ(cert_set_init(1), 0);
  EXPECT_TRUE(log.entries().empty());
  // The lock is asked for again without being released in between, so there is no moment at which
  // the files are unlocked.
  EXPECT_EQ(fake::state().lock_calls, 2);
  EXPECT_EQ(fake::state().unlock_calls, 0);
  EXPECT_EQ(rr::registry.conf_lock, 6);
  EXPECT_EQ(take_vector(cert_set_names()), (Strings{"new"}));
  EXPECT_EQ(take_vector(cert_set_get_all_cert_ids()), (Strings{"n1"}));
  EXPECT_EQ(cert_set_is_ca("a1"), 0);
  EXPECT_EQ(cert_set_is_trusted("n2"), 1);
  // The first start was in server mode, so both settings must be overwritten and not merely left
  // in place.
  EXPECT_EQ(rr::registry.server_mode, 0);
  EXPECT_EQ(rr::registry.use_mainloop, 1);

  cert_set_destroy();
  // Two lock calls on the same handle are matched by a single unlock.
  EXPECT_EQ(fake::state().unlocked_handles, std::vector<int>{6});
}

}  // namespace
