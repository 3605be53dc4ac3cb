// CA propagation to the event client sets: which sets count, how their ca
// lists change, what each commit switches, and where a failing set stops the
// walk.
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "../../platform/glibutils/id_encoding.h"
#include "cert_set.h"
#include "fixture.h"
#include "log_capture.h"
#include "platform/certutil.h"
#include "policy/policy.h"

namespace {

using Strings = std::vector<std::string>;
const Strings kNull = {"<NULL>"};     // as_vector of a NULL list
const Strings kAbsent = {"<absent>"}; // file_ca of a group without "ca"

// One group of the cert-set configuration; |ca| NULL writes no "ca" key.
std::string group(const std::string &name, const std::string &path,
                  const char *ca = nullptr) {
  std::string text = "[" + name + "]\npath=" + path + "\n";
  if (ca != nullptr) text += std::string("ca=") + ca + "\n";
  return text + "uid=0\n\n";
}

Strings ca_of(const char *name) {
  const cert_set *set = cert_set_lookup(name);
  if (set == nullptr) return {"<no set>"};
  return as_vector(set->ca);
}

// The names that event_client_set_names hands out, in its order.
Strings event_client_names() {
  GPtrArray *names = nullptr;
  rr::event_client_set_names(&names);
  EXPECT_NE(names, nullptr);
  if (names == nullptr) return {};
  Strings out;
  for (guint i = 0; i < names->len; ++i)
    out.emplace_back(static_cast<const char *>(g_ptr_array_index(names, i)));
  cert_util_ptr_array_destroy(names);
  return out;
}

Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Replaces a registered set's ca list behind the library's back, to give it
// an entry that the CA inventory does not hold.
void force_ca(const char *name, std::initializer_list<const char *> ids) {
  cert_set *set = cert_set_lookup(name);
  ASSERT_NE(set, nullptr);
  List list(ids);
  g_strfreev(set->ca);
  set->ca = g_strdupv(list.get());
}

class PolicyTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // The rewritten configuration goes to our own group, so that a commit
    // run as an ordinary user logs nothing about ownership.
    fake::state().gid_cert = getgid();
  }

  // The decoded "ca" list of |name| in the cert-set configuration on disk.
  Strings file_ca(const char *name) const {
    std::string text = read_cert_sets();
    GKeyFile *kf = g_key_file_new();
    Strings out = {"<no group>"};
    if (g_key_file_load_from_data(kf, text.data(), text.size(), G_KEY_FILE_NONE, nullptr) &&
        g_key_file_has_group(kf, name)) {
      char **raw = g_key_file_get_string_list(kf, name, "ca", nullptr, nullptr);
      if (raw == nullptr) {
        out = kAbsent;
      } else {
        out.clear();
        for (char **p = raw; *p; ++p) {
          char *id = rr_platform::id_decode(*p);
          out.emplace_back(id ? id : "<undecodable>");
          g_free(id);
        }
        g_strfreev(raw);
      }
    }
    g_key_file_free(kf);
    return out;
  }
};

// ---- which sets are event client sets --------------------------------------

struct RuleCase {
  const char *name;
  const char *path;
  bool event_client;
};

const RuleCase kRuleCases[] = {
    {"http", "event/client/http/0", true},
    {"smtp", "event/client/smtp/2", true},
    {"ftp", "event/client/ftp/0", true},
    {"https", "event/client/https/0", true},       // a longer service name
    {"ftps", "event/client/ftps/1", true},
    {"nested", "site/event/client/smtp/1", true},  // after other components
    {"glued", "xevent/client/httpd/0", true},      // not whole components
    {"imap", "event/client/imap/0", false},        // another protocol
    {"server", "event/server/http/0", false},
    {"vpn", "vpn/client/http/0", false},
    {"upper", "Event/client/http/0", false},       // case-sensitive
    {"split", "event/client/ht/tp", false},
};

TEST_F(PolicyTest, EventClientRuleDecidesWhichSetsFollowTheInventory) {
  std::string conf;
  Strings expected, expected_paths;
  for (const auto &c : kRuleCases) {
    conf += group(c.name, c.path);
    if (c.event_client) {
      expected.emplace_back(c.name);
      expected_paths.emplace_back(c.path);
    }
  }
  start_with(conf);
  EXPECT_EQ(sorted(event_client_names()), sorted(expected));

  ASSERT_EQ(cert_set_use_all_ca_certs_add("a3"), 0);
  // One commit per event client set, each switching a3 on for that set only.
  Strings switched_paths;
  for (const auto &request : fake::state().sent) {
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].id, "a3");
    EXPECT_EQ(request[0].enable, 1);
    switched_paths.push_back(request[0].path);
  }
  EXPECT_EQ(sorted(switched_paths), sorted(expected_paths));
  for (const auto &c : kRuleCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ca_of(c.name), c.event_client ? Strings{"a3"} : kNull);
    EXPECT_EQ(file_ca(c.name), c.event_client ? Strings{"a3"} : kAbsent);
  }
}

TEST_F(PolicyTest, EventClientNamesAreCopiesAndEmptyWithoutRegistry) {
  EXPECT_EQ(event_client_names(), Strings{});  // before a start: empty, not NULL
  start_with(group("vpn", "vpn/client/x/0"));
  EXPECT_EQ(event_client_names(), Strings{});
  cert_set_destroy();
  start_with(group("web", "event/client/http/0"));
  GPtrArray *names = nullptr;
  rr::event_client_set_names(&names);
  ASSERT_EQ(names->len, 1u);
  const char *name = static_cast<const char *>(g_ptr_array_index(names, 0));
  EXPECT_STREQ(name, "web");
  EXPECT_NE(name, cert_set_lookup("web")->name);  // a copy, not the record's
  cert_util_ptr_array_destroy(names);
}

// ---- add -----------------------------------------------------------------------

struct AddCase {
  const char *label;
  const char *ca;           // ca line of the set; NULL: no key
  const char *id;
  Strings expected;         // ca list afterwards
  bool committed;
  int is_ca_before, is_ca_after;
};

class AddTest : public PolicyTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddTest, ChangesAndCommitsOnlyWhenTheIdIsMissing) {
  const AddCase &c = GetParam();
  const char *path = "event/client/http/0";
  start_with(group("web", path, c.ca));
  const std::string before = read_cert_sets();
  EXPECT_EQ(cert_set_is_ca(c.id), c.is_ca_before);

  LogCapture log;
  ASSERT_EQ(cert_set_use_all_ca_certs_add(c.id), 0);
  EXPECT_EQ(ca_of("web"), c.expected);
  EXPECT_EQ(cert_set_is_ca(c.id), c.is_ca_after);
  EXPECT_EQ(log.messages(), Strings{});
  if (c.committed) {
    EXPECT_EQ(fake::state().sent,
              (std::vector<std::vector<fake::Op>>{{{c.id, 1, path}}}));
    EXPECT_EQ(file_ca("web"), c.expected);
  } else {
    EXPECT_EQ(fake::state().msg_init_calls, 0);  // no commit at all
    EXPECT_EQ(read_cert_sets(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddTest,
    ::testing::Values(
        AddCase{"NullList", nullptr, "a3", {"a3"}, true, 1, 1},
        AddCase{"EmptyList", "", "a3", {"a3"}, true, 1, 1},
        AddCase{"KeepsOrderDropsDuplicates", "a1;a2;a1;", "a3", {"a1", "a2", "a3"}, true, 1, 1},
        AddCase{"AlreadyListed", "a1;a3;", "a3", {"a1", "a3"}, false, 1, 1},
        // An unknown id becomes a CA id of the inventory.
        AddCase{"UnknownIdBecomesCa", "a1;", "n1", {"a1", "n1"}, true, 0, 1},
        // A cert id too: the inventory check comes after the id is entered.
        AddCase{"CertIdBecomesCa", "a2;", "c1", {"a2", "c1"}, true, 0, 1},
        // Every set lists the id already: the inventory is not touched.
        AddCase{"ListedButUnknownStaysUnknown", "zz;", "zz", {"zz"}, false, 0, 0}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(PolicyTest, AddEntersTheIdOnceForManySets) {
  start_with(group("web", "event/client/http/0", "a1;") +
             group("mail", "event/client/smtp/0") +
             group("files", "event/client/ftp/0", "a2;"));
  ASSERT_EQ(cert_set_use_all_ca_certs_add("n1"), 0);
  EXPECT_EQ(ca_of("web"), (Strings{"a1", "n1"}));
  EXPECT_EQ(ca_of("mail"), Strings{"n1"});
  EXPECT_EQ(ca_of("files"), (Strings{"a2", "n1"}));
  EXPECT_EQ(fake::state().sent.size(), 3u);  // one request per changed set
  EXPECT_EQ(fake::state().live_messages, 0);
  // n1 is one more CA id, in memory only.
  EXPECT_EQ(cert_set_is_ca("n1"), 1);
  EXPECT_EQ(read_file(fake::state().properties_conf).find("n1"), std::string::npos);
}

TEST_F(PolicyTest, NoEventClientSetsChangesNothing) {
  start_with(group("vpn", "vpn/client/x/0", "a1;"));
  const std::string before = read_cert_sets();
  EXPECT_EQ(cert_set_use_all_ca_certs_add("n1"), 0);
  EXPECT_EQ(cert_set_is_ca("n1"), 0);  // the inventory stays as it was
  EXPECT_EQ(cert_set_use_all_ca_certs_remove("a1"), 0);
  EXPECT_EQ(ca_of("vpn"), Strings{"a1"});
  EXPECT_EQ(fake::state().msg_init_calls, 0);
  EXPECT_EQ(read_cert_sets(), before);
}

// ---- remove --------------------------------------------------------------------

struct RemoveCase {
  const char *label;
  const char *ca;
  Strings expected;
  std::vector<fake::Op> ops;  // of the one request; empty: no commit
};

class RemoveTest : public PolicyTest, public ::testing::WithParamInterface<RemoveCase> {};

constexpr const char kWebPath[] = "event/client/http/0";

TEST_P(RemoveTest, DropsEveryOccurrenceAndKeepsTheInventory) {
  const RemoveCase &c = GetParam();
  start_with(group("web", kWebPath, c.ca));
  const std::string before = read_cert_sets();

  ASSERT_EQ(cert_set_use_all_ca_certs_remove("a3"), 0);
  EXPECT_EQ(ca_of("web"), c.expected);
  EXPECT_EQ(cert_set_is_ca("a3"), 1);  // removal never shrinks the inventory
  if (!c.ops.empty()) {
    EXPECT_EQ(fake::state().sent, std::vector<std::vector<fake::Op>>{c.ops});
    EXPECT_EQ(file_ca("web"), c.expected);
  } else {
    EXPECT_EQ(fake::state().msg_init_calls, 0);
    EXPECT_EQ(read_cert_sets(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveTest,
    ::testing::Values(
        // The old list names a3 twice, so the commit switches it off twice.
        RemoveCase{"EveryOccurrence", "a1;a3;a2;a3;", {"a1", "a2"},
                   {{"a3", 0, kWebPath}, {"a3", 0, kWebPath}}},
        RemoveCase{"OnlyEntryLeavesEmptyList", "a3;", {}, {{"a3", 0, kWebPath}}},
        RemoveCase{"NullList", nullptr, kNull, {}},
        RemoveCase{"EmptyList", "", {}, {}},
        RemoveCase{"NotListed", "a1;a2;", {"a1", "a2"}, {}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(PolicyTest, IdMayBeAnEntryOfAListThatChanges) {
  start_with(group("web", "event/client/http/0", "a1;a2;") +
             group("mail", "event/client/smtp/0", "a1;a2;"));
  const std::string first = event_client_names().at(0);
  // The id handed in is the first set's own entry, which its change frees.
  ASSERT_EQ(cert_set_use_all_ca_certs_remove(cert_set_lookup(first.c_str())->ca[0]), 0);
  EXPECT_EQ(ca_of("web"), Strings{"a2"});
  EXPECT_EQ(ca_of("mail"), Strings{"a2"});
}

// ---- other sets, switches -------------------------------------------------------

TEST_F(PolicyTest, OtherSetsNeverChange) {
  start_with(group("web", "event/client/http/0", "a1;") +
             group("vpn", "vpn/client/x/0", "a1;a2;") +
             group("srv", "event/server/http/0", "a1;"));
  ASSERT_EQ(cert_set_use_all_ca_certs_add("a3"), 0);
  ASSERT_EQ(cert_set_use_all_ca_certs_remove("a1"), 0);
  EXPECT_EQ(ca_of("web"), Strings{"a3"});
  EXPECT_EQ(ca_of("vpn"), (Strings{"a1", "a2"}));
  EXPECT_EQ(ca_of("srv"), Strings{"a1"});
  EXPECT_EQ(file_ca("web"), Strings{"a3"});
  EXPECT_EQ(file_ca("vpn"), (Strings{"a1", "a2"}));
  EXPECT_EQ(file_ca("srv"), Strings{"a1"});
  for (const auto &request : fake::state().sent)
    for (const auto &op : request) EXPECT_EQ(op.path, "event/client/http/0");
}

TEST_F(PolicyTest, ServerModeSwitchesDirectly) {
  start_with(group("web", "event/client/http/0", "a1;"), /*server_mode=*/1);
  ASSERT_EQ(cert_set_use_all_ca_certs_add("a2"), 0);
  ASSERT_EQ(cert_set_use_all_ca_certs_remove("a1"), 0);
  EXPECT_EQ(fake::state().switched,
            (std::vector<fake::Op>{{"a2", 1, "event/client/http/0"},
                                   {"a1", 0, "event/client/http/0"}}));
  EXPECT_TRUE(fake::state().sent.empty());
  EXPECT_EQ(ca_of("web"), Strings{"a2"});
  EXPECT_EQ(file_ca("web"), Strings{"a2"});
}

// ---- the first failing set stops the walk ------------------------------------------

enum class Fault { kRefused, kAddOp, kSend, kAnswerZero };

struct StopCase {
  const char *label;
  bool add;  // add a3, else remove a3
  Fault fault;
};

class StopTest : public PolicyTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, FirstSetStaysCommittedLaterOnesUntouched) {
  const StopCase &c = GetParam();
  const char *initial = c.add ? "a1;" : "a1;a3;";
  const Strings old_ca = c.add ? Strings{"a1"} : Strings{"a1", "a3"};
  const Strings new_ca = c.add ? Strings{"a1", "a3"} : Strings{"a1"};
  start_with(group("e1", "event/client/http/0", initial) +
             group("e2", "event/client/smtp/0", initial) +
             group("e3", "event/client/ftp/0", initial));
  const Strings order = event_client_names();
  ASSERT_EQ(order.size(), 3u);
  const char *first = order[0].c_str(), *second = order[1].c_str(),
             *third = order[2].c_str();

  Strings refused_ca;
  auto &fk = fake::state();
  switch (c.fault) {
    case Fault::kRefused:
      // An entry the CA inventory does not hold makes the new list refused.
      refused_ca = c.add ? Strings{"zz"} : Strings{"zz", "a3"};
      if (c.add) force_ca(second, {"zz"}); else force_ca(second, {"zz", "a3"});
      break;
    case Fault::kAddOp: fk.add_op_fail_at = 2; break;
    case Fault::kSend: fk.faults_from_send = 2; fk.send_result = 1; break;
    case Fault::kAnswerZero: fk.faults_from_send = 2; fk.answer = 0; break;
  }

  LogCapture log;
  int rc = c.add ? cert_set_use_all_ca_certs_add("a3") : cert_set_use_all_ca_certs_remove("a3");
  EXPECT_EQ(rc, 1);

  // The first set is changed and committed.
  EXPECT_EQ(ca_of(first), new_ca);
  EXPECT_EQ(file_ca(first), new_ca);
  ASSERT_GE(fk.sent.size(), 1u);
  EXPECT_EQ(fk.sent[0], (std::vector<fake::Op>{
                            {"a3", c.add ? 1 : 0, cert_set_get_path(cert_set_lookup(first))}}));
  // The second keeps its old list when refused, its new one when the commit
  // failed; the file does not show the new one either way.
  if (c.fault == Fault::kRefused) {
    EXPECT_EQ(ca_of(second), refused_ca);
    EXPECT_EQ(fk.error_code, 1);
    EXPECT_EQ(fk.error_msg, "Bad cert_set configuration");
    EXPECT_EQ(log.messages(), Strings{"Bad cert_set configuration"});
  } else {
    EXPECT_EQ(ca_of(second), new_ca);
    EXPECT_EQ(file_ca(second), old_ca);
    EXPECT_EQ(fk.error_msg, "Error configuring certs");  // the commit's own
    const Strings msgs = log.messages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Bad cert_set configuration"), 0);
  }
  EXPECT_TRUE(log.all_plain_warnings());
  // The third is never looked at.
  EXPECT_EQ(ca_of(third), old_ca);
  EXPECT_EQ(file_ca(third), old_ca);
  const std::string third_path = cert_set_get_path(cert_set_lookup(third));
  for (const auto &request : fk.sent)
    for (const auto &op : request) EXPECT_NE(op.path, third_path);
  EXPECT_EQ(fk.live_messages, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopTest,
    ::testing::Values(StopCase{"AddRefused", true, Fault::kRefused},
                      StopCase{"AddOpFails", true, Fault::kAddOp},
                      StopCase{"AddSendFails", true, Fault::kSend},
                      StopCase{"AddAnswerZero", true, Fault::kAnswerZero},
                      StopCase{"RemoveRefused", false, Fault::kRefused},
                      StopCase{"RemoveAddOpFails", false, Fault::kAddOp},
                      StopCase{"RemoveSendFails", false, Fault::kSend},
                      StopCase{"RemoveAnswerZero", false, Fault::kAnswerZero}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(PolicyTest, RefusedAddKeepsTheIdInTheInventory) {
  start_with(group("web", "event/client/http/0", "zz;"));
  EXPECT_EQ(cert_set_use_all_ca_certs_add("n1"), 1);
  EXPECT_EQ(ca_of("web"), Strings{"zz"});
  EXPECT_EQ(cert_set_is_ca("n1"), 1);
  EXPECT_EQ(fake::state().msg_init_calls, 0);
}

TEST_F(PolicyTest, EarlierErrorStaysRecorded) {
  start_with(group("web", "event/client/http/0", "zz;"));
  cert_util_error_code_msg(7, g_strdup("earlier"));
  LogCapture log;
  EXPECT_EQ(cert_set_use_all_ca_certs_add("a1"), 1);
  EXPECT_EQ(log.messages(), Strings{"Bad cert_set configuration"});
  EXPECT_EQ(fake::state().error_code, 7);
  EXPECT_EQ(fake::state().error_msg, "earlier");
}

// ---- arguments and registry state ----------------------------------------------

TEST_F(PolicyTest, NullIdIsRefusedWithArgumentCode) {
  start_with(group("web", "event/client/http/0", "a1;"));
  const std::string before = read_cert_sets();
  for (auto op : {cert_set_use_all_ca_certs_add, cert_set_use_all_ca_certs_remove}) {
    fake::state().error_code = 0;
    LogCapture log;
    EXPECT_EQ(op(nullptr), 1);
    EXPECT_EQ(log.messages(), Strings{"No certificate id received"});
    EXPECT_TRUE(log.all_plain_warnings());
    EXPECT_EQ(fake::state().error_code, 13);
    EXPECT_EQ(fake::state().error_msg, "No certificate id received");
  }
  EXPECT_EQ(ca_of("web"), Strings{"a1"});
  EXPECT_EQ(fake::state().msg_init_calls, 0);
  EXPECT_EQ(read_cert_sets(), before);
}

TEST_F(PolicyTest, WithoutRegistryEverythingReadsAsEmpty) {
  for (const bool started_then_stopped : {false, true}) {
    SCOPED_TRACE(started_then_stopped ? "after stop" : "before start");
    if (started_then_stopped) {
      start_with(group("web", "event/client/http/0", "a1;") +
                 group("vpn", "vpn/client/x/0", "a1;"));
      cert_set_destroy();
    }
    const int error_records = fake::state().error_records;
    LogCapture log;
    EXPECT_EQ(cert_set_use_all_ca_certs_add("a2"), 0);
    EXPECT_EQ(cert_set_use_all_ca_certs_remove("a1"), 0);
    EXPECT_EQ(cert_set_is_in_use("a1"), 0);
    EXPECT_EQ(cert_set_is_ca("a2"), 0);
    EXPECT_EQ(log.messages(), Strings{});
    EXPECT_EQ(fake::state().error_records, error_records);
    EXPECT_EQ(fake::state().msg_init_calls, 0);
  }
}

}  // namespace
