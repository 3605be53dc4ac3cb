// The CA policy through the certificate service: a CA certificate added to
// and removed from every event client set, switched by the service for each
// set path, kept in the cert-set configuration across a restart, and a
// service that has gone away stopping the walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cert_set.h"
#include "platform/certutil.h"
#include "scratch.h"

namespace {

using Strings = std::vector<std::string>;

constexpr const char kProperties[] =
    "[c1]\ntype=cert\n\n[a1]\ntype=ca\n\n[a2]\ntype=ca\n\n[t1]\ntype=trusted\n";

constexpr const char kWeb[] = "event/client/http/0";
constexpr const char kMail[] = "event/client/smtp/0";
constexpr const char kVpn[] = "vpn/client/x/0";

constexpr const char kSets[] =
    "# sets of this device\n"
    "[web]\npath=event/client/http/0\ncert=c1;\nca=a1;\nuid=0\n\n"
    "[mail]\npath=event/client/smtp/0\nuid=0\n\n"
    "[vpn]\npath=vpn/client/x/0\nca=a1;\ntrusted=t1;\nuid=0\n";

Strings ca_of(const char *name) {
  const cert_set *set = cert_set_lookup(name);
  if (set == nullptr) return {"<no set>"};
  if (set->ca == nullptr) return {"<NULL>"};
  Strings out;
  for (char **p = set->ca; *p; ++p) out.emplace_back(*p);
  return out;
}

// The switch log lines about |id|, reduced to "on|off <set path> ok|failed",
// sorted (the order of the event client sets is not fixed).
Strings switches_of(const rr_test::ScratchPrefix &scratch, const std::string &id) {
  Strings out;
  for (const auto &line : scratch.switch_log_lines()) {
    if (line.find(" id=\"" + id + "\" ") == std::string::npos) continue;
    const bool on = line.find(" on id=") != std::string::npos;
    const auto set_at = line.find(" set=\"");
    const auto set_end = line.find('"', set_at + 6);
    if (set_at == std::string::npos || set_end == std::string::npos) {
      out.push_back("<unreadable> " + line);
      continue;
    }
    out.push_back(std::string(on ? "on " : "off ") + line.substr(set_at + 6, set_end - set_at - 6) +
                  (line.size() >= 3 && line.compare(line.size() - 3, 3, " ok") == 0 ? " ok"
                                                                                    : " failed"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

class PolicyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_set_destroy();
    cert_util_error_clear();
    scratch_.write_properties(kProperties);
    scratch_.write_cert_sets(kSets);
    for (const char *path : {kWeb, kMail, kVpn}) scratch_.make_set_dir(path);
  }
  void TearDown() override {
    cert_set_destroy();
    cert_util_error_clear();
  }

  rr_test::ScratchPrefix scratch_;
};

TEST_F(PolicyServiceTest, CaFollowsEveryEventClientSet) {
  rr_test::ServiceProcess service(scratch_);
  ASSERT_TRUE(service.start()) << service.log();
  ASSERT_EQ(cert_set_init(0), 0) << (cert_util_error_msg() ? cert_util_error_msg() : "");

  ASSERT_EQ(cert_set_use_all_ca_certs_add("a2"), 0)
      << (cert_util_error_msg() ? cert_util_error_msg() : "") << service.log();
  // One switch per event client set, none for the other set.
  EXPECT_EQ(switches_of(scratch_, "a2"),
            sorted({std::string("on ") + kMail + " ok", std::string("on ") + kWeb + " ok"}));
  EXPECT_EQ(scratch_.enabled_ids(kWeb), Strings{"a2"});
  EXPECT_EQ(scratch_.enabled_ids(kMail), Strings{"a2"});
  EXPECT_EQ(scratch_.enabled_ids(kVpn), Strings{});
  EXPECT_EQ(cert_set_is_in_use("a2"), 0);  // only event client sets use it
  EXPECT_EQ(cert_set_is_in_use("a1"), 1);  // vpn does
  EXPECT_EQ(cert_set_is_in_use("c1"), 0);

  // The lists survive a restart; the comment above the first set too.
  cert_set_destroy();
  ASSERT_EQ(cert_set_init(0), 0);
  EXPECT_EQ(ca_of("web"), (Strings{"a1", "a2"}));
  EXPECT_EQ(ca_of("mail"), Strings{"a2"});
  EXPECT_EQ(ca_of("vpn"), Strings{"a1"});
  EXPECT_NE(scratch_.read_file(scratch_.cert_set_conf()).find("# sets of this device"),
            std::string::npos);

  ASSERT_EQ(cert_set_use_all_ca_certs_remove("a2"), 0);
  EXPECT_EQ(switches_of(scratch_, "a2"),
            sorted({std::string("off ") + kMail + " ok", std::string("off ") + kWeb + " ok",
                    std::string("on ") + kMail + " ok", std::string("on ") + kWeb + " ok"}));
  EXPECT_EQ(scratch_.enabled_ids(kWeb), Strings{});
  EXPECT_EQ(scratch_.enabled_ids(kMail), Strings{});
  EXPECT_EQ(cert_set_is_ca("a2"), 1);

  cert_set_destroy();
  ASSERT_EQ(cert_set_init(0), 0);
  EXPECT_EQ(ca_of("web"), Strings{"a1"});
  EXPECT_EQ(ca_of("mail"), Strings{});  // emptied, not gone
  EXPECT_EQ(service.stop(), 0) << service.log();
}

TEST_F(PolicyServiceTest, ServiceGoneStopsAtTheFirstSet) {
  // No service listens: the first commit's send fails, and nothing else is
  // tried.
  ASSERT_EQ(cert_set_init(0), 0);
  const std::string before = scratch_.read_file(scratch_.cert_set_conf());
  EXPECT_EQ(cert_set_use_all_ca_certs_add("a2"), 1);
  ASSERT_NE(cert_util_error_msg(), nullptr);
  EXPECT_STREQ(cert_util_error_msg(), "Error configuring certs");
  // Exactly one event client set holds the new list in memory; the file and
  // the switch log know nothing of it.
  const int changed = (ca_of("web") == Strings{"a1", "a2"}) + (ca_of("mail") == Strings{"a2"});
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(scratch_.read_file(scratch_.cert_set_conf()), before);
  EXPECT_EQ(switches_of(scratch_, "a2"), Strings{});
}

}  // namespace
