// Operations on one set record: copies, getters, the function of a path, list
// search and the comparison of two states of a set.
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
#include "registry_helpers.h"

namespace {

using registry_helpers::expect_of;
using registry_helpers::Ids;
using registry_helpers::L;
using registry_helpers::make_list;
// No list at all, which make_list turns into NULL. L({}) is a list that exists but has no entries,
// and the tests keep the two apart.
const Ids kNull = std::nullopt;

// The brace lists below rely on the order cert, ca, trusted; {} describes a record with none of
// the three lists.
struct Lists {
  Ids cert = kNull, ca = kNull, trusted = kNull;
};

// A record the test owns, freed with cert_set_destroy_set.
cert_set *make_set(const char *name, const char *path, uid_t uid,
                   const Lists &lists) {
  // Zeroed memory plus g_strdup, which returns NULL for NULL, lets a case leave out the name or
  // the path and still get a record that can be destroyed.
  cert_set *s = g_new0(cert_set, 1);
  s->uid = uid;
  s->name = g_strdup(name);
  s->path = g_strdup(path);
  s->cert = make_list(lists.cert);
  s->ca = make_list(lists.ca);
  s->trusted = make_list(lists.trusted);
  return s;
}

// Owns one record, or NULL, which cert_set_destroy_set has to accept. Copying is deleted because a
// second owner would destroy the same record again.
struct SetOwner {
  explicit SetOwner(cert_set *s) : set(s) {}
  ~SetOwner() { cert_set_destroy_set(set); }
  SetOwner(const SetOwner &) = delete;
  SetOwner &operator=(const SetOwner &) = delete;
  cert_set *set;
};

// The state of the fake platform, such as the recorded error code, outlives a single test.
// Resetting it on both sides keeps an error recorded by one test out of the next.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  void TearDown() override { fake::reset(); }
};

// ---- copies ---------------------------------------------------------------

struct CopyCase {
  const char *label;
  const char *name;
  const char *path;
  uid_t uid;
  Lists lists;
};
void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.label; }

// WithParamInterface adds the parameter to RecordTest, which already derives from ::testing::Test;
// TestWithParam would bring in a second Test base.
class CopySetTest : public RecordTest,
                    public ::testing::WithParamInterface<CopyCase> {};

// Every list is checked for its own storage: the copy must survive the
// original, and NULL and empty lists must stay what they were.
void expect_deep_copy_of_list(char **orig, char **copy) {
  if (orig == nullptr) {
    EXPECT_EQ(copy, nullptr);
    return;
  }
  // A fatal failure leaves only this helper; the calling test goes on with the next list.
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, orig);
  // Equal text is not enough: an entry pointer shared with the original would dangle once the
  // original is destroyed.
  for (size_t i = 0; orig[i]; ++i) EXPECT_NE(copy[i], orig[i]) << "entry " << i;
  EXPECT_EQ(as_vector(copy), as_vector(orig));
}

TEST_P(CopySetTest, CopiesEveryFieldIntoStorageOfItsOwn) {
  const CopyCase &c = GetParam();
  // The original gets no owner object because the test destroys it itself halfway through; an
  // owner would free it a second time.
  cert_set *orig = make_set(c.name, c.path, c.uid, c.lists);
  SetOwner copy(cert_set_copy_set(orig));
  ASSERT_NE(copy.set, nullptr);
  ASSERT_NE(copy.set, orig);
  EXPECT_EQ(copy.set->uid, c.uid);
  if (c.name) {
    ASSERT_NE(copy.set->name, nullptr);
    EXPECT_NE(copy.set->name, orig->name);
    EXPECT_STREQ(copy.set->name, c.name);
  } else {
    EXPECT_EQ(copy.set->name, nullptr);
  }
  if (c.path) {
    ASSERT_NE(copy.set->path, nullptr);
    EXPECT_NE(copy.set->path, orig->path);
    EXPECT_STREQ(copy.set->path, c.path);
  } else {
    EXPECT_EQ(copy.set->path, nullptr);
  }
  expect_deep_copy_of_list(orig->cert, copy.set->cert);
  expect_deep_copy_of_list(orig->ca, copy.set->ca);
  expect_deep_copy_of_list(orig->trusted, copy.set->trusted);

  // The copy lives on after the original is gone.
  cert_set_destroy_set(orig);
  // The expected values come from the case, since orig can no longer be read. A list still sharing
  // storage with it would be read here after being freed.
  EXPECT_EQ(as_vector(copy.set->cert), expect_of(c.lists.cert));
  EXPECT_EQ(as_vector(copy.set->ca), expect_of(c.lists.ca));
  EXPECT_EQ(as_vector(copy.set->trusted), expect_of(c.lists.trusted));
}

// L({""}) is one entry that is the empty string, unlike L({}), which has none. A copy keeps
// duplicates, so a2, a1, a2 stays three entries. 0x80000001 lies above the signed 32-bit range.
INSTANTIATE_TEST_SUITE_P(
    Records, CopySetTest,
    ::testing::Values(
        CopyCase{"AllNull", nullptr, nullptr, 0, {}},
        CopyCase{"NullListsStayNull", "s", "event/client/http/0", 7, {}},
        CopyCase{"EmptyListsStayEmpty", "s", "a/b/c/0", 1,
                 {L({}), L({}), L({})}},
        CopyCase{"MixedLists", "web", "event/client/smtp/3", 1000,
                 {L({"c1", "c2"}), kNull, L({})}},
        CopyCase{"DuplicatesAndOrderKept", "x", "f/server/s/12", 0,
                 {kNull, L({"a2", "a1", "a2"}), L({"t1"})}},
        CopyCase{"TopBitUid", "u", "f/client/s/0", 0x80000001u,
                 {L({""}), kNull, kNull}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(RecordTest, CopyAndDestroyOfNullDoNothing) {
  EXPECT_EQ(cert_set_copy_set(nullptr), nullptr);
  cert_set_destroy_set(nullptr);
}

// ---- list getters ---------------------------------------------------------

struct Getter {
  const char *label;
  char **(*get)(const cert_set *);
  // Names the list the getter should read, so one test body can put its data into the right field
  // for each getter.
  char **cert_set::*field;
};

const Getter kGetters[] = {
    {"cert", cert_set_get_cert, &cert_set::cert},
    {"ca", cert_set_get_ca, &cert_set::ca},
    {"trusted", cert_set_get_trusted, &cert_set::trusted},
};

struct GetterCase {
  Getter getter;
  Ids list;
  const char *label;
};
void PrintTo(const GetterCase &c, std::ostream *os) { *os << c.getter.label << c.label; }

class ListGetterTest : public RecordTest,
                       public ::testing::WithParamInterface<GetterCase> {};

TEST_P(ListGetterTest, ReturnsACopyOfItsOwnListOnly) {
  const GetterCase &c = GetParam();
  // The other two lists hold something else, so a getter that reads the
  // wrong field shows.
  Lists lists{L({"other-cert"}), L({"other-ca"}), L({"other-trusted"})};
  SetOwner set(make_set("s", "f/client/s/0", 0, lists));
  // A reference to the field itself, so the list assigned below lands in the record and is freed
  // with it by SetOwner.
  char **&own = set.set->*c.getter.field;
  g_strfreev(own);
  own = make_list(c.list);

  char **got = c.getter.get(set.set);
  if (!c.list) {
    EXPECT_EQ(got, nullptr);
    return;
  }
  ASSERT_NE(got, nullptr);
  EXPECT_NE(got, own);
  EXPECT_EQ(as_vector(got), *c.list);
  // The caller may free or change the copy without touching the record.
  g_strfreev(got);
  EXPECT_EQ(as_vector(own), *c.list);
}

// Three getters by three kinds of list give nine cases, with test names such as certNull or
// trustedEntries.
std::vector<GetterCase> getter_cases() {
  std::vector<GetterCase> out;
  for (const Getter &g : kGetters) {
    out.push_back({g, kNull, "Null"});
    out.push_back({g, L({}), "Empty"});
    out.push_back({g, L({"x1", "x2", "x1"}), "Entries"});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Records, ListGetterTest, ::testing::ValuesIn(getter_cases()),
                         [](const auto &info) {
                           return std::string(info.param.getter.label) + info.param.label;
                         });

TEST_F(RecordTest, GettersOfANullRecordAnswerWithoutCrashing) {
  LogCapture log;
  for (const Getter &g : kGetters) EXPECT_EQ(g.get(nullptr), nullptr) << g.label;
  EXPECT_EQ(cert_set_get_path(nullptr), nullptr);
  // 0 is also the uid of real records in these tests, so the result alone does not tell a NULL
  // record from one with uid 0.
  EXPECT_EQ(cert_set_get_uid(nullptr), 0u);
  EXPECT_EQ(cert_set_get_function(nullptr), nullptr);
  // Unlike a bad path, a NULL record is neither logged nor recorded as an error.
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(fake::state().error_code, 0);
}

TEST_F(RecordTest, PathIsTheRecordsOwnStringAndUidItsValue) {
  SetOwner set(make_set("s", "event/client/ftp/4", 0xfffffffeu, {}));
  // The getter lends the record's own pointer, in contrast to the list getters, so the caller must
  // not free it and it ends with the record.
  EXPECT_EQ(cert_set_get_path(set.set), set.set->path);
  EXPECT_EQ(cert_set_get_uid(set.set), 0xfffffffeu);
  // The comma expression frees the string and then yields nullptr, so the field does not keep a
  // freed pointer that SetOwner would free again.
  set.set->path = (g_free(set.set->path), nullptr);
  EXPECT_EQ(cert_set_get_path(set.set), nullptr);
}

// ---- function of the path -------------------------------------------------

struct FunctionCase {
  // Just one of function and logged is set: an accepted path has a result and no message, a
  // refused one a message and no result.
  const char *label;
  const char *path;
  const char *function;  // NULL: the path is refused
  const char *logged;    // message for a refused path
};
void PrintTo(const FunctionCase &c, std::ostream *os) { *os << c.label; }

class GetFunctionTest : public RecordTest,
                        public ::testing::WithParamInterface<FunctionCase> {};

TEST_P(GetFunctionTest, ReturnsTheTextBeforeTheFirstSlash) {
  const FunctionCase &c = GetParam();
  SetOwner set(make_set("s", c.path, 0, {}));
  LogCapture log;
  char *function = cert_set_get_function(set.set);
  if (c.function) {
    ASSERT_NE(function, nullptr);
    EXPECT_STREQ(function, c.function);
    // The result belongs to the caller, also when it is an empty string.
    g_free(function);
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(fake::state().error_code, 0);
    return;
  }
  EXPECT_EQ(function, nullptr);
  // Comparing whole vectors asks for exactly one message; the same text must also be recorded,
  // with code 1.
  EXPECT_EQ(log.messages(), std::vector<std::string>{c.logged});
  EXPECT_TRUE(log.all_plain_warnings());
  EXPECT_EQ(fake::state().error_code, 1);
  EXPECT_EQ(fake::state().error_msg, c.logged);
}

// The text before the first slash may be empty: "/a" gives "", not NULL, and is no error. Without
// a slash the path is refused, even "event", which would do as a function name. "100%s" must come
// out literally, which shows that the path is not used as a format string.
INSTANTIATE_TEST_SUITE_P(
    Records, GetFunctionTest,
    ::testing::Values(
        FunctionCase{"FullPath", "event/client/http/0", "event", nullptr},
        FunctionCase{"TrailingSlash", "a/", "a", nullptr},
        FunctionCase{"LeadingSlash", "/a", "", nullptr},
        FunctionCase{"OnlySlashes", "//", "", nullptr},
        FunctionCase{"NoSlash", "event", nullptr, "Bad path 'event'"},
        FunctionCase{"EmptyPath", "", nullptr, "Bad path ''"},
        FunctionCase{"PercentInPath", "100%s", nullptr, "Bad path '100%s'"},
        FunctionCase{"NullPath", nullptr, nullptr, "Bad path '(null)'"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(RecordTest, BadPathKeepsAnEarlierRecordedError) {
  cert_util_error_code_msg(13, g_strdup("earlier"));
  SetOwner set(make_set("s", "nopath", 0, {}));
  LogCapture log;
  EXPECT_EQ(cert_set_get_function(set.set), nullptr);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Bad path 'nopath'"});
  // The first recorded error wins: the bad path is still logged, but code 13 and its text stay in
  // place.
  EXPECT_EQ(fake::state().error_code, 13);
  EXPECT_EQ(fake::state().error_msg, "earlier");
}

// ---- search in a list -----------------------------------------------------

struct FindCase {
  const char *label;
  Ids list;
  const char *s;
  int expected;
};
void PrintTo(const FindCase &c, std::ostream *os) { *os << c.label; }

class FindStringTest : public RecordTest,
                       public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindStringTest, MatchesWholeEntriesExactly) {
  const FindCase &c = GetParam();
  char **list = make_list(c.list);
  EXPECT_EQ(cert_set_find_string_in_arr(list, c.s), c.expected);
  g_strfreev(list);
}

// A NULL string matches nothing, not even the empty entry in {"x", ""}. An empty string matches a
// real empty entry, but in {"a"} it must not match the terminating NULL.
INSTANTIATE_TEST_SUITE_P(
    Records, FindStringTest,
    ::testing::Values(
        FindCase{"NullList", kNull, "x", 0},
        FindCase{"NullListNullString", kNull, nullptr, 0},
        FindCase{"NullString", L({"x", ""}), nullptr, 0},
        FindCase{"EmptyList", L({}), "x", 0},
        FindCase{"First", L({"a", "b", "c"}), "a", 1},
        FindCase{"Last", L({"a", "b", "c"}), "c", 1},
        FindCase{"Missing", L({"a", "b", "c"}), "d", 0},
        FindCase{"PrefixIsNoMatch", L({"ab"}), "a", 0},
        FindCase{"LongerIsNoMatch", L({"a"}), "ab", 0},
        FindCase{"CaseMatters", L({"A1"}), "a1", 0},
        FindCase{"EmptyEntry", L({"a", ""}), "", 1},
        FindCase{"EmptyStringMissing", L({"a"}), "", 0}),
    [](const auto &info) { return std::string(info.param.label); });

// ---- comparison -----------------------------------------------------------

struct CmpCase {
  const char *label;
  std::optional<Lists> a;  // nullopt: NULL record
  std::optional<Lists> b;
  int expected;
};
void PrintTo(const CmpCase &c, std::ostream *os) { *os << c.label; }

class CmpSetsTest : public RecordTest, public ::testing::WithParamInterface<CmpCase> {};

TEST_P(CmpSetsTest, ReportsWhetherBCoversA) {
  const CmpCase &c = GetParam();
  // A missing record becomes NULL here, which equals only another NULL: against a record without
  // lists the result is 1 both ways.
  SetOwner a(c.a ? make_set("a", "f/client/s/0", 1, *c.a) : nullptr);
  SetOwner b(c.b ? make_set("b", "g/server/t/9", 2, *c.b) : nullptr);
  EXPECT_EQ(cert_set_cmp_sets(a.set, b.set), c.expected);
}

const Lists kSome{L({"c1"}), L({"a1", "a2"}), L({"t1"})};

// Two NULL lists agree and so do two empty ones, but NULL against empty is a difference. Otherwise
// containment decides: {A} against {A, B} gives 0, the reverse 1. Each list is compared only with
// its counterpart, so x in ca does not cover x in cert. One uncovered list is enough: t9 is
// missing from {t1}, so the last case gives 1 although cert is covered.
INSTANTIATE_TEST_SUITE_P(
    Records, CmpSetsTest,
    ::testing::Values(
        CmpCase{"BothNullRecords", std::nullopt, std::nullopt, 0},
        CmpCase{"NullA", std::nullopt, Lists{}, 1},
        CmpCase{"NullB", Lists{}, std::nullopt, 1},
        CmpCase{"AllListsNull", Lists{}, Lists{}, 0},
        CmpCase{"SameLists", kSome, kSome, 0},
        // Name, path and uid differ in every case; only the lists count.
        CmpCase{"NullAgainstEmptyCert", Lists{kNull, kNull, kNull},
                Lists{L({}), kNull, kNull}, 1},
        CmpCase{"EmptyAgainstNullTrusted", Lists{kNull, kNull, L({})},
                Lists{kNull, kNull, kNull}, 1},
        CmpCase{"EmptyAgainstEmpty", Lists{L({}), L({}), L({})},
                Lists{L({}), L({}), L({})}, 0},
        CmpCase{"EmptyCoveredByEntries", Lists{L({}), kNull, kNull},
                Lists{L({"c1"}), kNull, kNull}, 0},
        CmpCase{"EntriesNotCoveredByEmpty", Lists{L({"c1"}), kNull, kNull},
                Lists{L({}), kNull, kNull}, 1},
        CmpCase{"SubsetCoveredOneWay", Lists{L({"A"}), kNull, kNull},
                Lists{L({"A", "B"}), kNull, kNull}, 0},
        CmpCase{"SupersetNotCovered", Lists{L({"A", "B"}), kNull, kNull},
                Lists{L({"A"}), kNull, kNull}, 1},
        CmpCase{"CaOrderAndDuplicates", Lists{kNull, L({"A", "B"}), kNull},
                Lists{kNull, L({"B", "A", "A"}), kNull}, 0},
        CmpCase{"CaOrderAndDuplicatesReversed", Lists{kNull, L({"B", "A", "A"}), kNull},
                Lists{kNull, L({"A", "B"}), kNull}, 0},
        CmpCase{"DifferenceOnlyInTrusted",
                Lists{L({"c1"}), L({"a1"}), L({"t1", "t2"})},
                Lists{L({"c1"}), L({"a1"}), L({"t1"})}, 1},
        CmpCase{"IdInAnotherListDoesNotCover", Lists{L({"x"}), L({}), kNull},
                Lists{L({}), L({"x"}), kNull}, 1},
        CmpCase{"LaterListStillCompared",
                Lists{L({"c1"}), kNull, L({"t9"})},
                Lists{L({"c1", "c2"}), kNull, L({"t1"})}, 1}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
