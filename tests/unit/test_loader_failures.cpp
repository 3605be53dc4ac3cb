// Every way a start can end: the messages it logs and records, in order, and
// the state it leaves behind, both for a first start and for a start over a
// registry that a server start filled before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "log_capture.h"
#include "platform/certutil.h"
#include "registry/registry.h"
#include "registry_helpers.h"

namespace {

// Where the load ended, one per row of the loader's end states.
enum class End {
  // The lock comes before both files, so a refusal must leave the tables, the settings and the
  // stored handle as they were.
  kLockRefused,
  // The new lock handle is already stored here, but the inventory tables must still be the same
  // objects with the same ids.
  kPropertiesNotOpened,
  // The inventory was replaced and holds the ids of the groups before the failing one. The
  // settings and the set table are still those from before the start.
  kPropertiesGroup,
  // The inventory is complete and the settings are stored, so the set table exists but is empty.
  kCertSetNotOpened,
  // Sets read before the failure stay registered. A set with an unreadable path is left out
  // (PathUnreadable keeps only s1), while one whose list fails is already in the table
  // (ListUnreadable keeps s1 and s2).
  kCertSetGroup,
  // An unreadable uid also ends here: it is logged and recorded, yet the result is 0 and the set
  // is kept.
  kSuccess,
};

// Placeholders in expected texts: {P} the properties path, {C} the cert-set
// path.
struct Case {
  // The rows use designated initializers, which must follow the declaration order of these fields.
  // A field that a row leaves out keeps the default given here.
  const char *name = "";
  bool lock_refused = false;
  std::optional<std::string> properties = {};  // nullopt: file missing
  std::optional<std::string> cert_sets = {};   // nullopt: file missing
  // Failure is the default, so only the rows that end in kSuccess set 0.
  int result = 1;
  std::vector<std::string> logged = {};        // every warning, in order
  // In each row that has one, this equals the last entry of logged. Without a value the test
  // demands that nothing was recorded at all.
  std::optional<std::string> recorded = {};    // message recorded with code 1
  End end = End::kSuccess;
  // After the load.
  std::vector<std::string> cert_ids = {}, ca_ids = {}, trusted_ids = {};
  // Compared with sorted keys, so a row must list its names in sorted order; the same goes for the
  // id lists above.
  std::vector<std::string> sets = {};          // set names
};

// GoogleTest finds this by argument-dependent lookup, also for a Case inside the parameter tuple,
// and prints the row's name instead of its raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// One id of each type, so that a complete inventory puts exactly one entry in each of the three
// tables.
const char kInventory[] =
    "[c1]\ntype=cert\n[a1]\ntype=ca\n[t1]\ntype=trusted\n";
const char kSets[] = "[s1]\npath=web/server/https/0\ncert=c1\n";

// Ends the log when a cert, ca or trusted list cannot be read or decoded; an unreadable path is
// reported without it.
const char kDecodeError[] = "Error decoding conf file";
// Ends the log of every row that fails on the properties file, whether on opening it or on one of
// its groups.
const char kReadError[] = "Error while reading conf file";

std::vector<Case> cases() {
  // The id lists show how far a load came. In TypeUnknown, c1 and a1 are entered, k1 stops the
  // load, and t1 is never reached, so trusted_ids stays empty although the file names a trusted
  // id.
  return {
      {.name = "LockRefused", .lock_refused = true, .properties = kInventory,
       .cert_sets = kSets, .end = End::kLockRefused},
      {.name = "PropertiesMissing", .properties = std::nullopt, .cert_sets = kSets,
       .logged = {"Failed to open file '{P}', 4 No such file or directory", kReadError},
       .recorded = kReadError, .end = End::kPropertiesNotOpened},
      {.name = "PropertiesMalformed", .properties = "[c1]\ntype=cert\ngarbage\n",
       .cert_sets = kSets,
       .logged = {"Failed to open file '{P}', 1 Key file contains line \u201cgarbage\u201d "
                  "which is not a key-value pair, group, or comment",
                  kReadError},
       .recorded = kReadError, .end = End::kPropertiesNotOpened},
      {.name = "PropertiesEmptyGroupHeader", .properties = "[]\ntype=cert\n",
       .cert_sets = kSets,
       .logged = {"Failed to open file '{P}', 1 Invalid group name: ", kReadError},
       .recorded = kReadError, .end = End::kPropertiesNotOpened},
      // The group name is named as written, not decoded.
      {.name = "TypeMissing",
       .properties = "[c1]\ntype=cert\n[c%203]\nother=cert\n[a1]\ntype=ca\n",
       .cert_sets = kSets,
       .logged = {"Failed to read 'type' entry from group 'c%203' in '{P}', 3 Key file "
                  "does not have key \u201ctype\u201d in group \u201cc%203\u201d",
                  kReadError},
       .recorded = kReadError, .end = End::kPropertiesGroup, .cert_ids = {"c1"}},
      {.name = "TypeUnreadable", .properties = "[a1]\ntype=ca\n[c1]\ntype=ce\\qrt\n",
       .cert_sets = kSets,
       .logged = {"Failed to read 'type' entry from group 'c1' in '{P}', 5 Key file "
                  "contains key \u201ctype\u201d which has a value that cannot be "
                  "interpreted.",
                  kReadError},
       .recorded = kReadError, .end = End::kPropertiesGroup, .ca_ids = {"a1"}},
      {.name = "GroupNameBadEscape", .properties = "[t1]\ntype=trusted\n[%zz]\ntype=cert\n",
       .cert_sets = kSets, .logged = {kReadError}, .recorded = kReadError,
       .end = End::kPropertiesGroup, .trusted_ids = {"t1"}},
      // "%41" is "A", which always stands for itself: no id encodes to it.
      {.name = "GroupNameNotCanonical", .properties = "[c1]\ntype=cert\n[a%41]\ntype=ca\n",
       .cert_sets = kSets, .logged = {kReadError}, .recorded = kReadError,
       .end = End::kPropertiesGroup, .cert_ids = {"c1"}},
      {.name = "TypeUnknown",
       .properties = "[c1]\ntype=cert\n[a1]\ntype=ca\n[k1]\ntype=Cert\n[t1]\ntype=trusted\n",
       .cert_sets = kSets, .logged = {"Invalid type: Cert", kReadError},
       .recorded = kReadError, .end = End::kPropertiesGroup, .cert_ids = {"c1"},
       .ca_ids = {"a1"}},
      {.name = "CertSetsMissing", .properties = kInventory, .cert_sets = std::nullopt,
       .logged = {"Failed to open file '{C}', 4 No such file or directory"},
       .recorded = "Failed to open file '{C}', 4 No such file or directory",
       .end = End::kCertSetNotOpened, .cert_ids = {"c1"}, .ca_ids = {"a1"},
       .trusted_ids = {"t1"}},
      {.name = "CertSetsMalformed", .properties = kInventory,
       .cert_sets = "[s1]\npath=a/client/b/0\n[s2\n",
       .logged = {"Failed to open file '{C}', 1 Key file contains line \u201c[s2\u201d "
                  "which is not a key-value pair, group, or comment"},
       .recorded = "Failed to open file '{C}', 1 Key file contains line \u201c[s2\u201d "
                   "which is not a key-value pair, group, or comment",
       .end = End::kCertSetNotOpened, .cert_ids = {"c1"}, .ca_ids = {"a1"},
       .trusted_ids = {"t1"}},
      {.name = "PathUnreadable", .properties = kInventory,
       .cert_sets = "[s1]\npath=a/client/b/0\n[s2]\npath=a/client/\\q/1\n"
                    "[s3]\npath=a/client/b/2\n",
       .logged = {"Failed to read 'path' entry in '{C}', 5 Key file contains key "
                  "\u201cpath\u201d which has a value that cannot be interpreted."},
       .recorded = "Failed to read 'path' entry in '{C}', 5 Key file contains key "
                   "\u201cpath\u201d which has a value that cannot be interpreted.",
       .end = End::kCertSetGroup, .cert_ids = {"c1"}, .ca_ids = {"a1"},
       .trusted_ids = {"t1"}, .sets = {"s1"}},
      {.name = "ListUnreadable", .properties = kInventory,
       .cert_sets = "[s1]\npath=a/client/b/0\n[s2]\npath=a/client/b/1\ncert=c1\n"
                    "ca=a1;a\\q\n[s3]\npath=a/client/b/2\n",
       .logged = {"Failed to read 'ca' entry in '{C}', 5 Key file contains key "
                  "\u201cca\u201d which has a value that cannot be interpreted.",
                  kDecodeError},
       .recorded = kDecodeError, .end = End::kCertSetGroup, .cert_ids = {"c1"},
       .ca_ids = {"a1"}, .trusted_ids = {"t1"}, .sets = {"s1", "s2"}},
      {.name = "ListElementBadEscape", .properties = kInventory,
       .cert_sets = "[s2]\npath=a/client/b/1\ncert=c1;%zz;c2\nca=a1\n",
       .logged = {kDecodeError}, .recorded = kDecodeError, .end = End::kCertSetGroup,
       .cert_ids = {"c1"}, .ca_ids = {"a1"}, .trusted_ids = {"t1"}, .sets = {"s2"}},
      {.name = "ListElementEmpty", .properties = kInventory,
       .cert_sets = "[s2]\npath=a/client/b/1\ntrusted=;t1\n",
       .logged = {kDecodeError}, .recorded = kDecodeError, .end = End::kCertSetGroup,
       .cert_ids = {"c1"}, .ca_ids = {"a1"}, .trusted_ids = {"t1"}, .sets = {"s2"}},
      {.name = "UidUnreadable", .properties = kInventory,
       .cert_sets = "[s1]\npath=a/client/b/0\nuid=abc\n[s2]\npath=a/client/b/1\nuid=7\n",
       .result = 0,
       .logged = {"Failed to read 'uid' entry in '{C}', 5 Key file contains key "
                  "\u201cuid\u201d in group \u201cs1\u201d which has a value that cannot "
                  "be interpreted."},
       .recorded = "Failed to read 'uid' entry in '{C}', 5 Key file contains key "
                   "\u201cuid\u201d in group \u201cs1\u201d which has a value that "
                   "cannot be interpreted.",
       .end = End::kSuccess, .cert_ids = {"c1"}, .ca_ids = {"a1"},
       .trusted_ids = {"t1"}, .sets = {"s1", "s2"}},
      // Missing optional keys and set-less groups are never reported.
      {.name = "Success", .properties = kInventory,
       .cert_sets = "[s1]\npath=a/client/b/0\n[nopath]\ncert=c1\n[emptypath]\npath=\n"
                    "[s2]\npath=a/client/b/1\ncert=c1\nca=\nuid=5\n",
       .result = 0, .end = End::kSuccess, .cert_ids = {"c1"}, .ca_ids = {"a1"},
       .trusted_ids = {"t1"}, .sets = {"s1", "s2"}},
  };
}

using registry_helpers::expand_paths;
using registry_helpers::sorted_keys;

// Keeps both the table pointers and copies of their keys: the pointers show whether a table was
// replaced, the keys whether its contents changed. The copies stay readable after the tables are
// freed, the pointers do not.
struct Snapshot {
  int conf_lock;
  unsigned owner_uid;
  int server_mode, use_mainloop;
  GHashTable *cert, *ca, *trusted, *sets;
  std::vector<std::string> cert_ids, ca_ids, trusted_ids, set_names;

  static Snapshot take() {
    const auto &r = rr::registry;
    // Filled by position, so this list must keep the field order above. Neighbours of the same
    // type, such as the four tables, would swap without a compile error.
    return {r.conf_lock,
            r.owner_uid,
            r.server_mode,
            r.use_mainloop,
            r.cert_id_table,
            r.ca_id_table,
            r.trusted_id_table,
            r.set_table,
            sorted_keys(r.cert_id_table),
            sorted_keys(r.ca_id_table),
            sorted_keys(r.trusted_id_table),
            sorted_keys(r.set_table)};
  }
};

// The bool of the parameter selects a start over a registry already filled by start_server_before.
class LoaderEnds : public RegistryTest,
                   public ::testing::WithParamInterface<std::tuple<Case, bool>> {
 protected:
  // A server start over a different inventory and registry, so that a
  // failing client start can be seen to keep or replace each part.
  void start_server_before() {
    // No row uses the names old and olds, so finding them after the load proves that a part was
    // kept.
    write_file(fake::state().properties_conf, "[old]\ntype=cert\n");
    write_cert_sets("[olds]\npath=web/server/old/0\n");
    // Differs from the 5 that the tested start gets, so conf_lock tells which start stored it.
    fake::state().lock_handle = 4;
    // ASSERT_EQ returns from the enclosing function without a value, so this helper has to return
    // void.
    ASSERT_EQ(cert_set_init_server(4242), 0);
  }

  // The removal matters on a second start, where start_server_before has written both files and a
  // "missing" row would otherwise load the old one.
  static void write_or_remove(const std::string &path, const std::optional<std::string> &text) {
    if (text) {
      write_file(path, *text);
    } else {
      unlink(path.c_str());
    }
  }
};

TEST_P(LoaderEnds, MessagesAndEndState) {
  const auto &[c, second_start] = GetParam();
  if (second_start) start_server_before();
  // Taken after the optional server start but before the tested one, so it is the state that a
  // failing load must preserve.
  const Snapshot before = Snapshot::take();

  write_or_remove(fake::state().properties_conf, c.properties);
  write_or_remove(fake::state().cert_set_conf, c.cert_sets);
  fake::state().lock_result = c.lock_refused ? 1 : 0;
  fake::state().lock_handle = 5;
  // The counter runs on from any earlier start, so the check below is on the difference.
  const int lock_calls = fake::state().lock_calls;

  // Created only now, so that messages of the preparing server start are not collected.
  LogCapture log;
  EXPECT_EQ(cert_set_init(1), c.result);

  std::vector<std::string> logged;
  for (const auto &text : c.logged) logged.push_back(expand_paths(text));
  // Compares the whole list, so an extra, lost or reordered warning fails too.
  EXPECT_EQ(log.messages(), logged);
  EXPECT_TRUE(log.all_plain_warnings());
  if (c.recorded) {
    // One record even where two warnings are logged: TypeMissing logs the key error and then
    // kReadError, but only the latter is recorded.
    EXPECT_EQ(fake::state().error_records, 1);
    EXPECT_EQ(cert_util_error_code(), 1);
    EXPECT_STREQ(cert_util_error_msg(), expand_paths(*c.recorded).c_str());
  } else {
    EXPECT_EQ(fake::state().error_records, 0);
    EXPECT_EQ(cert_util_error_msg(), nullptr);
  }

  EXPECT_EQ(fake::state().lock_calls, lock_calls + 1);
  EXPECT_EQ(fake::state().unlock_calls, 0) << "a load never releases the lock";
  const Snapshot after = Snapshot::take();
  const auto &r = rr::registry;
  // The lock: untouched when refused, else the handle the lock call gave.
  EXPECT_EQ(after.conf_lock, c.end == End::kLockRefused ? before.conf_lock : 5);

  // The tables are replaced once the properties file has been opened and parsed, before its groups
  // are known to be good.
  const bool inventory_rebuilt =
      c.end != End::kLockRefused && c.end != End::kPropertiesNotOpened;
  if (inventory_rebuilt) {
    // On a second start this also proves that the id old is gone, since the lists must match
    // exactly.
    EXPECT_EQ(after.cert_ids, c.cert_ids);
    EXPECT_EQ(after.ca_ids, c.ca_ids);
    EXPECT_EQ(after.trusted_ids, c.trusted_ids);
  } else {
    EXPECT_EQ(after.cert, before.cert);
    EXPECT_EQ(after.ca, before.ca);
    EXPECT_EQ(after.trusted, before.trusted);
    EXPECT_EQ(after.cert_ids, before.cert_ids);
    EXPECT_EQ(after.ca_ids, before.ca_ids);
    EXPECT_EQ(after.trusted_ids, before.trusted_ids);
  }

  // The settings change between the last properties group and the opening of the cert-set
  // configuration, so kCertSetNotOpened already counts as stored.
  const bool settings_stored = inventory_rebuilt && c.end != End::kPropertiesGroup;
  if (settings_stored) {
    // After a server start this shows that the client start replaced the mode, even if its
    // cert-set configuration then failed.
    EXPECT_EQ(r.server_mode, 0);
    EXPECT_EQ(r.use_mainloop, 1);
    EXPECT_EQ(r.owner_uid, static_cast<unsigned>(getuid()));
    // CertSetsMissing expects no names, so this check is what tells an empty set table from an
    // absent one.
    ASSERT_NE(r.set_table, nullptr);
    EXPECT_EQ(after.set_names, c.sets);
  } else {
    EXPECT_EQ(after.server_mode, before.server_mode);
    EXPECT_EQ(after.use_mainloop, before.use_mainloop);
    EXPECT_EQ(after.owner_uid, before.owner_uid);
    // After kPropertiesGroup on a second start, the set olds is still registered beside an
    // inventory that no longer holds old.
    EXPECT_EQ(after.sets, before.sets);
    EXPECT_EQ(after.set_names, before.set_names);
  }

  // Whatever the load left, one stop frees it and releases the lock once.
  cert_set_destroy();
  // Uses the snapshot because the stop may change the live field. A negative handle means no lock
  // is held; zero would count as held.
  EXPECT_EQ(fake::state().unlock_calls, after.conf_lock >= 0 ? 1 : 0);
  EXPECT_EQ(cert_set_size(), 0u);
  // r refers to the live registry, so this reads the state after the stop; the pointers in the
  // snapshot must not be followed any more.
  EXPECT_EQ(r.cert_id_table, nullptr);
}

// Combine runs each row twice, so the 17 rows give 34 tests.
INSTANTIATE_TEST_SUITE_P(
    Loader, LoaderEnds, ::testing::Combine(::testing::ValuesIn(cases()), ::testing::Bool()),
    [](const auto &info) {
      // GoogleTest needs unique names made of letters, digits and underscores, which also binds
      // Case::name. An example is LockRefused_SecondStart.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_SecondStart" : "_FirstStart");
    });

}  // namespace
