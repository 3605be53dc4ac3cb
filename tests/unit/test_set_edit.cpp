// Editing of a set's lists against the certificate inventory, and the moves
// of records into and out of the registry.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cert_set.h"
#include "fake_platform.h"
#include "fixture.h"
#include "log_capture.h"
#include "platform/certutil.h"
#include "registry/registry.h"
#include "registry_helpers.h"

namespace {

using registry_helpers::expect_of;
using registry_helpers::Ids;
using registry_helpers::L;
using registry_helpers::make_list;
const Ids kNull = std::nullopt;

// One registered set: cert [c1], ca [a1, a2], trusted NULL.
const char kOneSet[] =
    "[web]\n"
    "path=event/client/http/0\n"
    "cert=c1;\n"
    "ca=a1;a2;\n"
    "uid=5\n";

const char kTwoSets[] =
    "[web]\n"
    "path=event/client/http/0\n"
    "cert=c1;\n"
    "uid=5\n"
    "\n"
    "[mail]\n"
    "path=event/client/smtp/0\n"
    "ca=a3;\n";

struct Kind {
  const char *label;
  int (*insert)(cert_set *, char **);
  char **cert_set::*field;
};
void PrintTo(const Kind &c, std::ostream *os) { *os << c.label; }

const Kind kCert{"cert", cert_set_insert_cert, &cert_set::cert};
const Kind kCa{"ca", cert_set_insert_ca, &cert_set::ca};
const Kind kTrusted{"trusted", cert_set_insert_trusted, &cert_set::trusted};
const Kind kKinds[] = {kCert, kCa, kTrusted};

// ---- insertion ------------------------------------------------------------

struct InsertCase {
  const char *label;
  Kind kind;
  Ids list;
  int result;
  Ids after;  // the list of that kind afterwards
};
void PrintTo(const InsertCase &c, std::ostream *os) { *os << c.label; }

class InsertTest : public RegistryTest,
                   public ::testing::WithParamInterface<InsertCase> {};

TEST_P(InsertTest, ReplacesTheListWithKnownIdsOnly) {
  const InsertCase &c = GetParam();
  start_with(kOneSet);
  cert_set *set = cert_set_lookup("web");
  ASSERT_NE(set, nullptr);
  std::vector<std::vector<std::string>> before;
  for (const Kind &k : kKinds) before.push_back(as_vector(set->*k.field));

  char **list = make_list(c.list);
  LogCapture log;
  EXPECT_EQ(c.kind.insert(set, list), c.result);
  EXPECT_EQ(as_vector(set->*c.kind.field), expect_of(c.after));
  // The set has a copy of its own: the caller's list is untouched and may go.
  EXPECT_EQ(as_vector(list), expect_of(c.list));
  if (list && set->*c.kind.field) {
    EXPECT_NE(set->*c.kind.field, list);
    for (size_t i = 0; (set->*c.kind.field)[i]; ++i)
      for (size_t j = 0; list[j]; ++j) EXPECT_NE((set->*c.kind.field)[i], list[j]);
  }
  g_strfreev(list);
  EXPECT_EQ(as_vector(set->*c.kind.field), expect_of(c.after));
  // Insertion never logs nor records, whatever the outcome, and leaves the
  // other two lists as they were.
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(fake::state().error_code, 0);
  for (size_t i = 0; i < 3; ++i) {
    if (kKinds[i].field != c.kind.field) {
      EXPECT_EQ(as_vector(set->*kKinds[i].field), before[i]) << kKinds[i].label;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edit, InsertTest,
    ::testing::Values(
        InsertCase{"CaDuplicateDropped", kCa, L({"a1", "a2", "a1"}), 0, L({"a1", "a2"})},
        InsertCase{"CaFirstOccurrencesKeepOrder", kCa,
                   L({"a3", "a1", "a3", "a1", "a2", "a3"}), 0, L({"a3", "a1", "a2"})},
        InsertCase{"CaUnknownIdLeavesOldList", kCa, L({"a1", "X"}), 1, L({"a1", "a2"})},
        InsertCase{"CaUnknownFirstId", kCa, L({"X", "a3"}), 1, L({"a1", "a2"})},
        InsertCase{"CaRejectsCertId", kCa, L({"c1"}), 1, L({"a1", "a2"})},
        InsertCase{"CaRejectsTrustedId", kCa, L({"a3", "t1"}), 1, L({"a1", "a2"})},
        InsertCase{"CaIdsAreCaseSensitive", kCa, L({"A1"}), 1, L({"a1", "a2"})},
        InsertCase{"CaEmptyIdUnknown", kCa, L({""}), 1, L({"a1", "a2"})},
        InsertCase{"CaEmptyList", kCa, L({}), 0, L({})},
        InsertCase{"CaNullList", kCa, kNull, 0, kNull},
        InsertCase{"CertReplaced", kCert, L({"c2", "c1", "c2"}), 0, L({"c2", "c1"})},
        InsertCase{"CertRejectsCaId", kCert, L({"c2", "a1"}), 1, L({"c1"})},
        InsertCase{"CertNullList", kCert, kNull, 0, kNull},
        InsertCase{"TrustedFromNull", kTrusted, L({"t2", "t1", "t2"}), 0, L({"t2", "t1"})},
        InsertCase{"TrustedRejectsCertId", kTrusted, L({"c1"}), 1, kNull},
        InsertCase{"TrustedRejectsCaId", kTrusted, L({"t1", "a1"}), 1, kNull},
        InsertCase{"TrustedNullStaysNull", kTrusted, kNull, 0, kNull},
        InsertCase{"TrustedEmptyIsNotNull", kTrusted, L({}), 0, L({})}),
    [](const auto &info) { return std::string(info.param.label); });

class KindTest : public RegistryTest, public ::testing::WithParamInterface<Kind> {};

// The set's own list handed back in: the new list must be complete before
// the old one is freed (valgrind and the sanitizers see a read after free).
TEST_P(KindTest, OwnCurrentListCanBeInsertedAgain) {
  start_with(kOneSet);
  cert_set *set = cert_set_lookup("web");
  ASSERT_NE(set, nullptr);
  const Kind &k = GetParam();
  const char *ids[3][3] = {{"c2", "c1", "c2"}, {"a3", "a1", "a3"}, {"t1", "t2", "t1"}};
  int row = k.field == &cert_set::cert ? 0 : k.field == &cert_set::ca ? 1 : 2;
  char **&own = set->*k.field;
  g_strfreev(own);
  own = make_list(L({ids[row][0], ids[row][1], ids[row][2]}));

  EXPECT_EQ(k.insert(set, own), 0);
  EXPECT_EQ(as_vector(set->*k.field),
            (std::vector<std::string>{ids[row][0], ids[row][1]}));
}

TEST_P(KindTest, NullRecordIsRefused) {
  start_with(kOneSet);
  List list({});
  EXPECT_EQ(GetParam().insert(nullptr, list.get()), 1);
  EXPECT_EQ(GetParam().insert(nullptr, nullptr), 1);
}

// Before a start there are no id tables, so no id is known: only lists
// without ids go in.
TEST_P(KindTest, WithoutInventoryNoIdIsKnown) {
  const Kind &k = GetParam();
  cert_set *set = g_new0(cert_set, 1);
  List known({"c1", "a1", "t1"});
  List empty({});
  EXPECT_EQ(k.insert(set, known.get()), 1);
  EXPECT_EQ(as_vector(set->*k.field), expect_of(kNull));
  EXPECT_EQ(k.insert(set, empty.get()), 0);
  EXPECT_EQ(as_vector(set->*k.field), expect_of(L({})));
  EXPECT_EQ(k.insert(set, nullptr), 0);
  EXPECT_EQ(set->*k.field, nullptr);
  cert_set_destroy_set(set);
}

// A list named in the record of one kind may be given for another kind: only
// the target list is freed and replaced.
TEST_P(KindTest, ListOfAnotherFieldOfTheSameSet) {
  start_with(
      "[mix]\npath=f/client/s/0\ncert=c1;c2;c1;\nca=c1;c2;\ntrusted=c2;c1;\n");
  cert_set *set = cert_set_lookup("mix");
  ASSERT_NE(set, nullptr);
  const Kind &k = GetParam();
  if (k.field == &cert_set::cert) {
    // The ca list names cert ids here (the file is not checked on loading).
    EXPECT_EQ(cert_set_insert_cert(set, set->ca), 0);
    EXPECT_EQ(as_vector(set->cert), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(as_vector(set->ca), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_NE(set->cert, set->ca);
  } else {
    EXPECT_EQ(k.insert(set, set->cert), 1);
    EXPECT_EQ(as_vector(set->cert), (std::vector<std::string>{"c1", "c2", "c1"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Edit, KindTest, ::testing::Values(kCert, kCa, kTrusted),
                         [](const auto &info) { return std::string(info.param.label); });

// ---- replacing a registered set -------------------------------------------

using ReplaceTest = RegistryTest;

TEST_F(ReplaceTest, SeparateRecordTakesTheNameOver) {
  start_with(kTwoSets);
  cert_set *old_set = cert_set_lookup("web");
  ASSERT_NE(old_set, nullptr);
  cert_set *fresh = cert_set_copy_set(old_set);
  List certs({"c2"});
  ASSERT_EQ(cert_set_insert_cert(fresh, certs.get()), 0);
  cert_set_replace_set(old_set, fresh);  // frees old_set
  EXPECT_EQ(cert_set_lookup("web"), fresh);
  EXPECT_EQ(cert_set_size(), 2u);
  EXPECT_EQ(as_vector(cert_set_lookup("web")->cert), std::vector<std::string>{"c2"});
  EXPECT_NE(cert_set_lookup("mail"), nullptr);
}

TEST_F(ReplaceTest, NullNewSetOnlyRemoves) {
  start_with(kTwoSets);
  cert_set_replace_set(cert_set_lookup("web"), nullptr);
  EXPECT_EQ(cert_set_lookup("web"), nullptr);
  EXPECT_EQ(cert_set_size(), 1u);
  EXPECT_EQ(take_vector(cert_set_names()), std::vector<std::string>{"mail"});
}

// The removal goes by name: a copy given as the old state frees the
// registered record, and the copy stays the caller's.
TEST_F(ReplaceTest, CopyAsOldStateRemovesTheRegisteredRecord) {
  start_with(kTwoSets);
  cert_set *copy = cert_set_copy_set(cert_set_lookup("mail"));
  cert_set_replace_set(copy, nullptr);
  EXPECT_EQ(cert_set_lookup("mail"), nullptr);
  EXPECT_STREQ(copy->name, "mail");
  EXPECT_EQ(as_vector(copy->ca), std::vector<std::string>{"a3"});
  cert_set_destroy_set(copy);
}

TEST_F(ReplaceTest, UnregisteredOldNameOnlyAdds) {
  start_with(kTwoSets);
  cert_set *ghost = g_new0(cert_set, 1);
  ghost->name = g_strdup("ghost");
  cert_set *fresh = g_new0(cert_set, 1);
  fresh->name = g_strdup("new");
  fresh->path = g_strdup("f/client/s/0");
  cert_set_replace_set(ghost, fresh);
  EXPECT_EQ(cert_set_lookup("new"), fresh);
  EXPECT_EQ(cert_set_size(), 3u);
  cert_set_destroy_set(ghost);
}

TEST_F(ReplaceTest, NullOldSetChangesNothing) {
  start_with(kTwoSets);
  cert_set *fresh = g_new0(cert_set, 1);
  fresh->name = g_strdup("web");
  cert_set *web = cert_set_lookup("web");
  cert_set_replace_set(nullptr, fresh);
  EXPECT_EQ(cert_set_lookup("web"), web);
  EXPECT_EQ(cert_set_size(), 2u);
  cert_set_destroy_set(fresh);  // still the caller's
}

// Putting back the record that is registered under that name must not free
// it on the way.
TEST_F(ReplaceTest, RegisteredRecordReplacedByItselfStays) {
  start_with(kTwoSets);
  cert_set *web = cert_set_lookup("web");
  cert_set_replace_set(web, web);
  ASSERT_EQ(cert_set_lookup("web"), web);
  EXPECT_STREQ(web->path, "event/client/http/0");
  EXPECT_EQ(cert_set_size(), 2u);
}

// A new set that is registered already, under its own name, stays as it is
// whatever the old set names: re-registering it must not free it.
TEST_F(ReplaceTest, AlreadyRegisteredNewSetStays) {
  start_with(kTwoSets);
  cert_set *web = cert_set_lookup("web");
  cert_set *ghost = g_new0(cert_set, 1);
  ghost->name = g_strdup("ghost");
  cert_set_replace_set(ghost, web);
  cert_set_destroy_set(ghost);
  ASSERT_EQ(cert_set_lookup("web"), web);
  EXPECT_STREQ(web->path, "event/client/http/0");
  EXPECT_EQ(as_vector(web->cert), std::vector<std::string>{"c1"});

  // The old set goes, the new one stays.
  cert_set_replace_set(cert_set_lookup("mail"), web);
  EXPECT_EQ(cert_set_lookup("mail"), nullptr);
  ASSERT_EQ(cert_set_lookup("web"), web);
  EXPECT_STREQ(web->path, "event/client/http/0");
  EXPECT_EQ(cert_set_size(), 1u);
}

// A new set carrying the name of another registered set takes the entry
// over: the other record goes, and the key is the new record's own name, so
// that nothing points into the freed record.
TEST_F(ReplaceTest, NewSetTakesTheEntryOfItsNameOver) {
  start_with(kTwoSets);
  cert_set *fresh = cert_set_copy_set(cert_set_lookup("mail"));
  cert_set *ghost = g_new0(cert_set, 1);
  ghost->name = g_strdup("ghost");
  cert_set_replace_set(ghost, fresh);
  cert_set_destroy_set(ghost);
  gpointer key = nullptr, value = nullptr;
  ASSERT_TRUE(g_hash_table_lookup_extended(rr::registry.set_table, "mail", &key, &value));
  EXPECT_EQ(value, fresh);
  EXPECT_EQ(key, fresh->name);
  EXPECT_EQ(cert_set_size(), 2u);
}

// A record registered under a new name keeps that name as its key, so a
// later removal of that name finds it.
TEST_F(ReplaceTest, RenamedRecordIsRegisteredUnderItsNewName) {
  start_with(kTwoSets);
  cert_set *renamed = cert_set_copy_set(cert_set_lookup("web"));
  g_free(renamed->name);
  renamed->name = g_strdup("site");
  cert_set_replace_set(cert_set_lookup("web"), renamed);
  EXPECT_EQ(cert_set_lookup("web"), nullptr);
  EXPECT_EQ(cert_set_lookup("site"), renamed);
  cert_set_replace_set(renamed, nullptr);
  EXPECT_EQ(cert_set_lookup("site"), nullptr);
  EXPECT_EQ(cert_set_size(), 1u);
}

// Before a start the registry does not exist yet; the new record still ends
// up owned by it (and freed by cert_set_destroy).
TEST_F(ReplaceTest, BeforeStartTheRecordIsStillRegistered) {
  cert_set *fresh = g_new0(cert_set, 1);
  fresh->name = g_strdup("early");
  cert_set *old_set = cert_set_copy_set(fresh);
  cert_set_replace_set(old_set, fresh);
  EXPECT_EQ(cert_set_lookup("early"), fresh);
  EXPECT_EQ(cert_set_size(), 1u);
  cert_set_destroy_set(old_set);
}

// ---- removing a set from the registry -------------------------------------

using RemoveTest = RegistryTest;

TEST_F(RemoveTest, HandsTheEmptiedRecordToTheCaller) {
  start_with(
      "[web]\npath=event/client/http/0\ncert=c1;\nca=a1;a2;\ntrusted=\nuid=5\n"
      "[mail]\npath=event/client/smtp/0\n");
  cert_set *registered = cert_set_lookup("web");
  LogCapture log;
  cert_set *removed = cert_set_remove_set("web");
  ASSERT_EQ(removed, registered);
  EXPECT_EQ(cert_set_lookup("web"), nullptr);
  EXPECT_EQ(cert_set_size(), 1u);
  // Name, path and uid stay; the three lists are gone.
  EXPECT_STREQ(removed->name, "web");
  EXPECT_STREQ(removed->path, "event/client/http/0");
  EXPECT_EQ(removed->uid, 5u);
  EXPECT_EQ(removed->cert, nullptr);
  EXPECT_EQ(removed->ca, nullptr);
  EXPECT_EQ(removed->trusted, nullptr);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(fake::state().error_code, 0);
  // The caller owns it now; stopping the library must not free it again.
  cert_set_destroy();
  EXPECT_STREQ(removed->name, "web");
  cert_set_destroy_set(removed);
}

TEST_F(RemoveTest, RemovedRecordCanBeRegisteredAgain) {
  start_with(kOneSet);
  cert_set *removed = cert_set_remove_set("web");
  ASSERT_NE(removed, nullptr);
  cert_set_replace_set(removed, removed);
  EXPECT_EQ(cert_set_lookup("web"), removed);
  EXPECT_EQ(cert_set_lookup("web")->ca, nullptr);
}

struct MissingCase {
  const char *label;
  bool started;
  bool earlier_error;
};
void PrintTo(const MissingCase &c, std::ostream *os) { *os << c.label; }

class RemoveMissingTest : public RegistryTest,
                          public ::testing::WithParamInterface<MissingCase> {};

TEST_P(RemoveMissingTest, ReportsTheNameWithCode13) {
  const MissingCase &c = GetParam();
  if (c.started) start_with(kOneSet);
  if (c.earlier_error) cert_util_error_code_msg(1, g_strdup("earlier"));
  LogCapture log;
  EXPECT_EQ(cert_set_remove_set("nosuch"), nullptr);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Failed to lookup certificate set: 'nosuch'"});
  EXPECT_TRUE(log.all_plain_warnings());
  if (c.earlier_error) {
    EXPECT_EQ(fake::state().error_code, 1);
    EXPECT_EQ(fake::state().error_msg, "earlier");
  } else {
    EXPECT_EQ(fake::state().error_code, 13);
    EXPECT_EQ(fake::state().error_msg, "Failed to lookup certificate set: 'nosuch'");
  }
  if (c.started) {
    EXPECT_EQ(cert_set_size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Edit, RemoveMissingTest,
                         ::testing::Values(MissingCase{"Started", true, false},
                                           MissingCase{"BeforeStart", false, false},
                                           MissingCase{"EarlierErrorStays", true, true}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(RemoveTest, NullNameIsRefusedQuietly) {
  start_with(kOneSet);
  LogCapture log;
  EXPECT_EQ(cert_set_remove_set(nullptr), nullptr);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(fake::state().error_code, 0);
  EXPECT_EQ(cert_set_size(), 1u);
}

}  // namespace
