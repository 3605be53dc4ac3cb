// Long lists take the hash-set path of membership. Whatever the path, the
// answers must be those of the plain definitions: first occurrences in
// order, one-directional containment, exact string equality.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "cert_set.h"
#include "fake_platform.h"
#include "fixture.h"
#include "set/set.h"

namespace {

using Strings = std::vector<std::string>;

// The extra slot stays NULL and ends the array, which is what g_strfreev walks to. An empty id
// list therefore gives a non-NULL array holding just the terminator, which is a different input
// from a NULL list.
char **make_list(const Strings &ids) {
  char **out = g_new0(char *, ids.size() + 1);
  for (size_t i = 0; i < ids.size(); ++i) out[i] = g_strdup(ids[i].c_str());
  return out;
}

// Copying is deleted because two owners of one array would free it twice.
struct ListOwner {
  explicit ListOwner(const Strings &ids) : list(make_list(ids)) {}
  ~ListOwner() { g_strfreev(list); }
  ListOwner(const ListOwner &) = delete;
  ListOwner &operator=(const ListOwner &) = delete;
  char **list;
};

// The plain definitions the fast paths must agree with.
Strings first_occurrences(const Strings &ids) {
  Strings out;
  std::set<std::string> seen;
  // insert().second is true just when the id was new, so "b", "a", "b" gives "b", "a".
  for (const auto &id : ids)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

std::string ca_id(size_t i) { return "ca-root-certificate-" + std::to_string(i); }

// A deterministic shuffle, so that a failure can be reproduced.
void shuffle(Strings &ids, uint32_t seed) {
  // Walks from the end and swaps each slot with one at or before it, as seed % i stays in 0..i-1.
  // The unsigned seed wraps modulo 2^32, so a given seed yields the same order on each run.
  for (size_t i = ids.size(); i > 1; --i) {
    seed = seed * 1664525u + 1013904223u;
    std::swap(ids[i - 1], ids[seed % i]);
  }
}

// n distinct ids, then every third one again, shuffled: duplicates spread
// over the whole list, the first occurrence of each id anywhere.
Strings with_duplicates(size_t n, uint32_t seed) {
  Strings ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(ca_id(i));
  // For n = 10000 this repeats ids 0, 3, ..., 9999, which is 3334 of them: 13334 entries, 10000
  // distinct ids.
  for (size_t i = 0; i < n; i += 3) ids.push_back(ca_id(i));
  shuffle(ids, seed);
  return ids;
}

// ---- the lookup helper around the threshold -------------------------------

class IdLookupTest : public ::testing::TestWithParam<size_t> {};

TEST_P(IdLookupTest, AnswersLikeAScanOnBothSidesOfTheThreshold) {
  const size_t n = GetParam();
  Strings ids;
  // The modulus brings in duplicates: n = 1000 uses id0 to id500 and then id0 to id498 again. With
  // n = 2 the two ids are distinct.
  for (size_t i = 0; i < n; ++i) ids.push_back("id" + std::to_string(i % (n / 2 + 1)));
  ListOwner owner(ids);
  const std::set<std::string> members(ids.begin(), ids.end());
  // "id" + n/2 is the highest id in the list and "id" + n is not in it: id500 and id1000 for n =
  // 1000. Others differ from a member by a missing digit, by case or by a trailing space.
  const Strings probes = {"id0", "id1", "id" + std::to_string(n / 2), "id",
                          "id" + std::to_string(n), "Id0", "id0 ", "", "x"};
  for (size_t queries : {size_t{1}, rr::kHashThreshold, SIZE_MAX}) {
    rr::IdLookup lookup(owner.list, queries);
    // size() counts entries with their duplicates: 1000 for the longest list, although only 501
    // ids differ.
    EXPECT_EQ(lookup.size(), n);
    for (const auto &id : ids) EXPECT_TRUE(lookup.contains(id.c_str())) << id;
    for (const auto &p : probes)
      EXPECT_EQ(lookup.contains(p.c_str()), members.count(p) == 1) << "'" << p << "'";
    EXPECT_FALSE(lookup.contains(nullptr));
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, IdLookupTest,
                         ::testing::Values(size_t{2}, rr::kHashThreshold - 1,
                                           rr::kHashThreshold, rr::kHashThreshold + 1,
                                           size_t{1000}));

TEST(IdLookupNullTest, NullAndEmptyListsContainNothing) {
  rr::IdLookup none(nullptr);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_FALSE(none.contains("x"));
  // The array holds only its terminator, so a match for "" would mean the terminator was taken for
  // an entry.
  ListOwner empty({});
  rr::IdLookup nothing(empty.list);
  EXPECT_FALSE(nothing.contains(""));
}

// expected is the return value of list_not_contained: 0 when each entry of a is in b, 1 when at
// least one is missing.
struct ContainedCase {
  std::string label;
  Strings a;
  Strings b;
  int expected;
};
void PrintTo(const ContainedCase &c, std::ostream *os) { *os << c.label; }

// Lists built around the threshold so that every case runs on both paths.
std::vector<ContainedCase> contained_cases() {
  std::vector<ContainedCase> out;
  for (size_t n : {size_t{3}, rr::kHashThreshold, size_t{10000}}) {
    Strings all;
    for (size_t i = 0; i < n; ++i) all.push_back(ca_id(i));
    Strings reversed(all.rbegin(), all.rend());
    Strings doubled = all;
    doubled.insert(doubled.end(), all.begin(), all.end());
    shuffle(doubled, 7);
    Strings but_last(all.begin(), all.end() - 1);
    Strings extra = all;
    extra.push_back("not-there");
    Strings prefixes;
    // Some shortened ids are real ones: the id ending in 12 becomes the one ending in 1. With n =
    // 10000 the ids 0 and 1000 to 9999 are still missing from the shortened list, so the answer
    // stays 1.
    for (const auto &id : all) prefixes.push_back(id.substr(0, id.size() - 1));
    const std::string tag = "_" + std::to_string(n);
    out.push_back({"Same", all, all, 0});
    out.push_back({"Reversed", all, reversed, 0});
    out.push_back({"DuplicatesInA", doubled, all, 0});
    out.push_back({"DuplicatesInB", all, doubled, 0});
    out.push_back({"SubsetCovered", but_last, all, 0});
    out.push_back({"SupersetNotCovered", all, but_last, 1});
    out.push_back({"OneExtraAtTheEnd", extra, all, 1});
    out.push_back({"PrefixesDoNotMatch", all, prefixes, 1});
    out.push_back({"EmptyA", {}, all, 0});
    out.push_back({"EmptyB", all, {}, 1});
    // Tags the ten cases pushed in this round, as test names must be unique across the three
    // lengths. The 10 has to follow the number of push_back calls above, or some labels would stay
    // untagged and repeat.
    for (size_t i = out.size() - 10; i < out.size(); ++i) out[i].label += tag;
  }
  return out;
}

class ListNotContainedTest : public ::testing::TestWithParam<ContainedCase> {};

TEST_P(ListNotContainedTest, LooksForEveryEntryOfAInB) {
  const ContainedCase &c = GetParam();
  ListOwner a(c.a), b(c.b);
  EXPECT_EQ(rr::list_not_contained(a.list, b.list), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Lists, ListNotContainedTest, ::testing::ValuesIn(contained_cases()),
                         [](const auto &info) { return info.param.label; });

TEST(ListNotContainedNullTest, NullListsHoldNothing) {
  ListOwner some({"x"});
  // A NULL first list has nothing to look for, so the answer is 0 whatever the second one is.
  EXPECT_EQ(rr::list_not_contained(nullptr, some.list), 0);
  EXPECT_EQ(rr::list_not_contained(nullptr, nullptr), 0);
  EXPECT_EQ(rr::list_not_contained(some.list, nullptr), 1);
}

// ---- editing and comparing long lists through the library -----------------

constexpr size_t kManyIds = 10000;

class LongListTest : public RegistryTest {
 protected:
  // An inventory of kManyIds CA ids and a few others, and two sets.
  void SetUp() override {
    RegistryTest::SetUp();
    std::string text;
    for (size_t i = 0; i < kManyIds; ++i) text += "[" + ca_id(i) + "]\ntype=ca\n";
    text += "[c1]\ntype=cert\n[t1]\ntype=trusted\n";
    write_file(fake::state().properties_conf, text);
    write_cert_sets(
        "[web]\npath=event/client/http/0\nca=ca-root-certificate-1;\n"
        "[mail]\npath=event/client/smtp/0\n");
    ASSERT_EQ(cert_set_init(0), 0);
    web_ = cert_set_lookup("web");
    mail_ = cert_set_lookup("mail");
    // A fatal failure in SetUp skips the test body, so the tests can use web_ and mail_ without
    // checking them again.
    ASSERT_NE(web_, nullptr);
    ASSERT_NE(mail_, nullptr);
  }
  cert_set *web_ = nullptr;
  cert_set *mail_ = nullptr;
};

TEST_F(LongListTest, InsertionKeepsFirstOccurrencesInOrder) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    const Strings ids = with_duplicates(kManyIds, seed);
    ListOwner list(ids);
    // Each round replaces the whole list: seeds 2 and 3 still yield exactly 10000 ids in their own
    // order, with nothing left from the round before.
    ASSERT_EQ(cert_set_insert_ca(web_, list.list), 0);
    const Strings expected = first_occurrences(ids);
    ASSERT_EQ(expected.size(), kManyIds);
    EXPECT_EQ(as_vector(web_->ca), expected) << "seed " << seed;
  }
}

TEST_F(LongListTest, OneUnknownIdRefusesTheWholeList) {
  Strings ids = with_duplicates(kManyIds, 4);
  ids.push_back("c1");  // known, but not as a CA
  ListOwner list(ids);
  EXPECT_EQ(cert_set_insert_ca(web_, list.list), 1);
  EXPECT_EQ(as_vector(web_->ca), Strings{"ca-root-certificate-1"});
  ids.back() = "ca-root-certificate-" + std::to_string(kManyIds);
  ListOwner list2(ids);
  EXPECT_EQ(cert_set_insert_ca(web_, list2.list), 1);
  EXPECT_EQ(as_vector(web_->ca), Strings{"ca-root-certificate-1"});
}

TEST_F(LongListTest, OwnLongListCanBeInsertedAgain) {
  const Strings ids = with_duplicates(kManyIds, 5);
  g_strfreev(web_->ca);
  web_->ca = make_list(ids);
  // The argument is the very list being replaced, so it must stay readable while the new list is
  // built from it.
  ASSERT_EQ(cert_set_insert_ca(web_, web_->ca), 0);
  EXPECT_EQ(as_vector(web_->ca), first_occurrences(ids));
}

TEST_F(LongListTest, ComparisonIsOneDirectional) {
  Strings all;
  for (size_t i = 0; i < kManyIds; ++i) all.push_back(ca_id(i));
  // Leaves out ca-root-certificate-0 alone, so web_ is covered by mail_ but not the other way
  // round.
  Strings most(all.begin() + 1, all.end());
  Strings shuffled_dups = with_duplicates(kManyIds, 6);
  ListOwner all_list(all), most_list(most), dup_list(shuffled_dups);
  ASSERT_EQ(cert_set_insert_ca(web_, most_list.list), 0);
  ASSERT_EQ(cert_set_insert_ca(mail_, all_list.list), 0);
  EXPECT_EQ(cert_set_cmp_sets(web_, mail_), 0);
  EXPECT_EQ(cert_set_cmp_sets(mail_, web_), 1);
  // Order and duplicates do not count in either direction.
  cert_set *copy = cert_set_copy_set(mail_);
  // The list is swapped in by hand because insertion would drop the duplicates this check is
  // about.
  g_strfreev(copy->ca);
  copy->ca = make_list(shuffled_dups);
  EXPECT_EQ(cert_set_cmp_sets(copy, mail_), 0);
  EXPECT_EQ(cert_set_cmp_sets(mail_, copy), 0);
  // A NULL list against a long one still differs.
  g_clear_pointer(&copy->ca, g_strfreev);
  // g_clear_pointer has also set the field to NULL, so destroying the copy later does not free the
  // list twice.
  EXPECT_EQ(cert_set_cmp_sets(copy, mail_), 1);
  EXPECT_EQ(cert_set_cmp_sets(mail_, copy), 1);
  cert_set_destroy_set(copy);
}

}  // namespace
