// The registry's stop and queries: what they answer before a start, while
// started and after a stop, and that they never crash on NULL.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"
#include "log_capture.h"
#include "registry/registry.h"

namespace {

// Checks the read-only side of the registry (lookup, size, names, ids and membership) together
// with cert_set_destroy and its handling of the configuration lock. The tests start the registry
// from kTwoSets or an empty configuration, query it, and compare the answers with the tables in
// rr::registry and the counters in fake::state(). expect_empty holds the answers shared by the
// states before a start and after a stop. Lists come back in no fixed order, so they are sorted
// before comparison.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// s2 has neither lists nor a uid, so a record with only a path has to load as well.
constexpr const char kTwoSets[] =
    "[s1]\npath=event/client/http/0\ncert=c1\nca=a1;a2\ntrusted=t1\nuid=1000\n"
    "[s2]\npath=web/server/https/0\n";

class RegistryQueries : public RegistryTest {
 protected:
  // Every query answers as for an empty registry.
  static void expect_empty() {
    EXPECT_EQ(cert_set_lookup("s1"), nullptr);
    EXPECT_EQ(cert_set_size(), 0u);
    char **names = cert_set_names();
    // An empty answer is still an allocated array holding just the terminator, so callers can loop
    // over it and free it without a NULL check. ASSERT stops before names[0] would be read through
    // NULL.
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(names[0], nullptr);
    g_strfreev(names);
    char **ids = cert_set_get_all_cert_ids();
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(ids[0], nullptr);
    g_strfreev(ids);
    // One id of each kind, all named in kTwoSets, so an id table that outlived the stop would show
    // up here.
    for (const char *id : {"c1", "a1", "t1"}) {
      EXPECT_EQ(cert_set_is_cert(id), 0) << id;
      EXPECT_EQ(cert_set_is_ca(id), 0) << id;
      EXPECT_EQ(cert_set_is_trusted(id), 0) << id;
    }
  }
};

TEST_F(RegistryQueries, EmptyBeforeStartAndAfterStop) {
  LogCapture log;
  expect_empty();
  // Checked after the queries, which shows that asking does not create the tables.
  EXPECT_EQ(rr::registry.set_table, nullptr);
  EXPECT_EQ(rr::registry.cert_id_table, nullptr);

  start_with(kTwoSets);
  ASSERT_EQ(cert_set_size(), 2u);
  cert_set_destroy();
  expect_empty();
  EXPECT_EQ(rr::registry.set_table, nullptr);
  EXPECT_EQ(rr::registry.cert_id_table, nullptr);
  EXPECT_EQ(rr::registry.ca_id_table, nullptr);
  EXPECT_EQ(rr::registry.trusted_id_table, nullptr);
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(RegistryQueries, StopReleasesTheLockOnceAndCanStartAgain) {
  fake::state().lock_handle = 9;
  start_with(kTwoSets);
  EXPECT_EQ(rr::registry.conf_lock, 9);
  cert_set_destroy();
  // The second stop must not unlock again: the first one leaves conf_lock negative, which stands
  // for no lock held.
  cert_set_destroy();
  EXPECT_EQ(fake::state().unlock_calls, 1);
  EXPECT_EQ(fake::state().unlocked_handles, std::vector<int>{9});
  EXPECT_LT(rr::registry.conf_lock, 0);

  // Starts from the files already on disk, so both sets return. The new start takes its own lock,
  // which brings the unlock count from 1 to 2 after the next stop.
  ASSERT_EQ(cert_set_init(0), 0);
  EXPECT_EQ(cert_set_size(), 2u);
  cert_set_destroy();
  EXPECT_EQ(fake::state().unlock_calls, 2);
}

TEST_F(RegistryQueries, StopWithoutStartReleasesNothing) {
  cert_set_destroy();
  EXPECT_EQ(fake::state().unlock_calls, 0);
}

TEST_F(RegistryQueries, StopAfterRefusedLockReleasesNothing) {
  // Makes the start fail at the lock, so there is no handle a later stop could release.
  fake::state().lock_result = 1;
  write_properties({{"c1", "cert"}});
  write_cert_sets(kTwoSets);
  ASSERT_EQ(cert_set_init(0), 1);
  cert_set_destroy();
  EXPECT_EQ(fake::state().unlock_calls, 0);
}

TEST_F(RegistryQueries, LookupReturnsTheRegisteredRecord) {
  start_with(kTwoSets);
  LogCapture log;
  cert_set *s1 = cert_set_lookup("s1");
  ASSERT_NE(s1, nullptr);
  EXPECT_STREQ(s1->name, "s1");
  EXPECT_STREQ(s1->path, "event/client/http/0");
  EXPECT_EQ(as_vector(s1->cert), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(as_vector(s1->ca), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(as_vector(s1->trusted), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(s1->uid, 1000u);
  // The same record every time: the registry owns it.
  EXPECT_EQ(cert_set_lookup("s1"), s1);
  EXPECT_EQ(cert_set_lookup("nope"), nullptr);
  EXPECT_EQ(cert_set_lookup(""), nullptr);
  // Names are matched by exact bytes, so case matters.
  EXPECT_EQ(cert_set_lookup("S1"), nullptr);
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(RegistryQueries, NamesAreFreshCopiesOfEverySetName) {
  start_with(kTwoSets);
  char **names = cert_set_names();
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(g_strv_length(names), 2u);
  // Differing addresses prove that each name is a copy; otherwise freeing the list would free
  // names the registry still uses.
  for (char **p = names; *p; ++p) EXPECT_NE(*p, cert_set_lookup(*p)->name);
  EXPECT_EQ(sorted(take_vector(names)), (std::vector<std::string>{"s1", "s2"}));
  // Freeing the answer left the registry intact.
  EXPECT_STREQ(cert_set_lookup("s2")->name, "s2");
}

TEST_F(RegistryQueries, MembershipFollowsTheTypeOfEachId) {
  // No set is configured, so the answers below come from the certificate inventory alone, not from
  // the lists of any set.
  start_with("");
  struct Case {
    const char *id;
    int cert, ca, trusted;
  };
  // A known id answers 1 for exactly one kind: a1 gives 0, 1, 0. Unknown, empty or differently
  // cased ids give 0 for all three.
  const std::vector<Case> cases = {
      {"c1", 1, 0, 0}, {"c2", 1, 0, 0}, {"a1", 0, 1, 0}, {"a3", 0, 1, 0},
      {"t1", 0, 0, 1}, {"t2", 0, 0, 1}, {"x", 0, 0, 0},  {"", 0, 0, 0},
      {"C1", 0, 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(cert_set_is_cert(c.id), c.cert) << c.id;
    EXPECT_EQ(cert_set_is_ca(c.id), c.ca) << c.id;
    EXPECT_EQ(cert_set_is_trusted(c.id), c.trusted) << c.id;
  }
}

TEST_F(RegistryQueries, AllCertIdsListsOwnCertificatesOnly) {
  start_with("");
  char **ids = cert_set_get_all_cert_ids();
  ASSERT_NE(ids, nullptr);
  for (char **p = ids; *p; ++p) {
    gpointer key = nullptr;
    // The extended lookup yields the key pointer stored in the table, which a plain lookup does
    // not, so the addresses can be compared.
    ASSERT_TRUE(g_hash_table_lookup_extended(rr::registry.cert_id_table, *p, &key, nullptr));
    EXPECT_NE(*p, key) << "must be a copy";
  }
  EXPECT_EQ(sorted(take_vector(ids)), (std::vector<std::string>{"c1", "c2"}));
}

TEST_F(RegistryQueries, EmptyConfigurationGivesEmptyButAllocatedLists) {
  write_properties({});
  write_cert_sets("");
  ASSERT_EQ(cert_set_init(0), 0);
  EXPECT_EQ(take_vector(cert_set_names()), std::vector<std::string>{});
  EXPECT_EQ(take_vector(cert_set_get_all_cert_ids()), std::vector<std::string>{});
}

// A NULL name or id would crash the string hash; it names nothing.
TEST_F(RegistryQueries, NullNameOrIdAnswersNullOrZero) {
  auto check = [] {
    EXPECT_EQ(cert_set_lookup(nullptr), nullptr);
    EXPECT_EQ(cert_set_is_cert(nullptr), 0);
    EXPECT_EQ(cert_set_is_ca(nullptr), 0);
    EXPECT_EQ(cert_set_is_trusted(nullptr), 0);
  };
  LogCapture log;
  // Runs once without tables and once with filled ones, because NULL must be caught in both
  // states.
  check();
  start_with(kTwoSets);
  check();
  EXPECT_EQ(cert_set_size(), 2u);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(fake::state().error_records, 0);
}

// Uses no fixture: these values have to hold without a registry start.
TEST(RegistryData, ActorWordsAndDebugFlag) {
  EXPECT_STREQ(cert_set_actor[0], "client");
  EXPECT_STREQ(cert_set_actor[1], "server");
  EXPECT_EQ(debug, 0);
}

}  // namespace
