// The usage query: a certificate is in use when a set other than an event
// client set lists it, in any of the three lists.
#include <string>
#include <vector>

#include "cert_set.h"
#include "fixture.h"
#include "log_capture.h"

namespace {

struct SetSpec {
  const char *name;
  const char *path;
  const char *cert, *ca, *trusted;  // list lines; NULL: no key
};

std::string conf_of(std::initializer_list<SetSpec> sets) {
  std::string text;
  for (const auto &s : sets) {
    text += std::string("[") + s.name + "]\npath=" + s.path + "\n";
    if (s.cert) text += std::string("cert=") + s.cert + "\n";
    if (s.ca) text += std::string("ca=") + s.ca + "\n";
    if (s.trusted) text += std::string("trusted=") + s.trusted + "\n";
    text += "uid=0\n\n";
  }
  return text;
}

struct UsageCase {
  const char *id;
  int in_use;
  const char *why;
};

class UsageTest : public RegistryTest {};

TEST_F(UsageTest, OnlySetsOtherThanEventClientsCount) {
  start_with(conf_of({
      // Event client sets: none of their lists counts.
      {"web", "event/client/http/0", "c1", "a1;a2;x1;", "t1"},
      {"mail", "event/client/smtp/0", nullptr, "a2;", nullptr},
      {"https", "event/client/https/0", "e1", nullptr, nullptr},
      {"nested", "site/event/client/ftp/0", nullptr, nullptr, "e2"},
      // Other sets: every list counts.
      {"vpn", "vpn/client/x/0", nullptr, nullptr, "t2"},
      {"dev", "device/server/x/0", "c2;x1;", "a3;", ""},
      {"srv", "event/server/http/0", "s1", nullptr, nullptr},
      {"imap", "event/client/imap/0", nullptr, "m1", nullptr},
  }));
  const std::string before = read_cert_sets();
  const UsageCase cases[] = {
      {"c1", 0, "only in an event client cert list"},
      {"t1", 0, "only in an event client trusted list"},
      {"a1", 0, "only in an event client ca list"},
      {"e1", 0, "event/client/https counts as an event client"},
      {"e2", 0, "an event client path after other components"},
      {"t2", 1, "another set's trusted list only"},
      {"c2", 1, "another set's cert list"},
      {"a3", 1, "another set's ca list"},
      {"x1", 1, "another set's cert list, an event client's ca list"},
      {"s1", 1, "event/server/http is no event client"},
      {"m1", 1, "event/client/imap is no event client"},
      {"zz", 0, "in no list"},
      {"", 0, "the empty id is in no list"},
  };
  LogCapture log;
  for (int round = 0; round < 2; ++round) {  // asking twice gives the same answers
    for (const auto &c : cases)
      EXPECT_EQ(cert_set_is_in_use(c.id), c.in_use) << c.id << ": " << c.why;
  }
  EXPECT_EQ(cert_set_is_in_use(nullptr), 0);
  // A query changes, logs and records nothing.
  EXPECT_EQ(log.messages(), std::vector<std::string>{});
  EXPECT_EQ(fake::state().error_code, 0);
  EXPECT_EQ(fake::state().msg_init_calls, 0);
  EXPECT_EQ(cert_set_size(), 8u);
  EXPECT_EQ(as_vector(cert_set_lookup("dev")->cert), (std::vector<std::string>{"c2", "x1"}));
  EXPECT_EQ(read_cert_sets(), before);
}

TEST_F(UsageTest, OnlyEventClientSetsMeansNothingInUse) {
  start_with(conf_of({
      {"web", "event/client/http/0", "c1", "a1;", "t1"},
      {"files", "event/client/ftp/3", "c2", "a1;a2;", "t2"},
  }));
  for (const char *id : {"c1", "c2", "a1", "a2", "t1", "t2"})
    EXPECT_EQ(cert_set_is_in_use(id), 0) << id;
}

TEST_F(UsageTest, NoSetsMeansNothingInUse) {
  start_with("# no sets yet\n");
  EXPECT_EQ(cert_set_size(), 0u);
  EXPECT_EQ(cert_set_is_in_use("c1"), 0);
}

TEST_F(UsageTest, FollowsTheCaPolicy) {
  start_with(conf_of({
      {"web", "event/client/http/0", nullptr, "a1;", nullptr},
      {"vpn", "vpn/client/x/0", nullptr, "a1;", nullptr},
  }));
  // Added to every event client set, a3 is still not in use.
  ASSERT_EQ(cert_set_use_all_ca_certs_add("a3"), 0);
  EXPECT_EQ(cert_set_is_in_use("a3"), 0);
  // a1 stays in use by vpn after the event client sets dropped it.
  ASSERT_EQ(cert_set_use_all_ca_certs_remove("a1"), 0);
  EXPECT_EQ(cert_set_is_in_use("a1"), 1);
}

}  // namespace
