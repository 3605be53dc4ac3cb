// Delivery of a commit: which switch operations arise, in which order, how
// they reach the certificate service or the certificate library, and what
// the result and the status say when something fails on the way.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cert_set.h"
#include "fake_platform.h"
#include "fixture.h"
#include "log_capture.h"
#include "platform/certutil.h"
#include "test_commit_common.h"

namespace {

using commit_test::Ids;
using commit_test::make_set;
using fake::Op;

constexpr const char *kP0 = "event/client/http/0";
constexpr const char *kP1 = "event/client/http/1";

// One registered set, plus a group without a path that the loader skips and
// any rewrite drops: its disappearance shows that the file was regenerated.
const char kConf[] =
    "# cert sets of the device\n"
    "[web]\n"
    "path=event/client/http/0\n"
    "cert=c1;\n"
    "uid=1000\n"
    "\n"
    "[stale]\n"
    "note=added by hand\n";

struct SetState {
  Ids cert, ca, trusted;
  const char *path;
};

struct DeliveryCase {
  const char *name;
  std::optional<SetState> old_state;
  std::optional<SetState> new_state;
  std::vector<Op> ops;  // expected, in order
};

void PrintTo(const DeliveryCase &c, std::ostream *os) { *os << c.name; }

const std::vector<DeliveryCase> &delivery_cases() {
  using V = std::vector<std::string>;
  static const std::vector<DeliveryCase> cases = {
      {"one_cert_swapped",
       SetState{V{"A", "B"}, {}, {}, kP0}, SetState{V{"B", "D"}, {}, {}, kP0},
       {{"A", 0, kP0}, {"D", 1, kP0}}},
      {"equal_lists",
       SetState{V{"A", "B"}, V{"X"}, V{}, kP0},
       SetState{V{"B", "A"}, V{"X"}, V{}, kP0}, {}},
      {"paths_differ",
       SetState{V{"A"}, {}, {}, kP0}, SetState{V{"D"}, {}, {}, kP1},
       {{"A", 0, kP0}, {"D", 1, kP1}}},
      {"every_switch_off_before_any_switch_on",
       SetState{V{"A"}, V{"X"}, V{"T"}, kP0},
       SetState{V{"B"}, V{"Y"}, V{"U"}, kP0},
       {{"A", 0, kP0}, {"X", 0, kP0}, {"T", 0, kP0},
        {"B", 1, kP0}, {"Y", 1, kP0}, {"U", 1, kP0}}},
      {"null_and_empty_lists_hold_no_ids",
       SetState{{}, V{}, {}, kP0}, SetState{{}, {}, V{}, kP0}, {}},
      {"repeated_id_gives_an_operation_each_time",
       SetState{V{"A", "B", "A"}, {}, {}, kP0}, SetState{V{"B"}, {}, {}, kP0},
       {{"A", 0, kP0}, {"A", 0, kP0}}},
      {"operations_follow_the_walked_list",
       SetState{{}, V{"Z", "Y", "X"}, {}, kP0}, SetState{{}, V{}, {}, kP0},
       {{"Z", 0, kP0}, {"Y", 0, kP0}, {"X", 0, kP0}}},
      {"null_old_list_lacks_every_new_id",
       SetState{{}, {}, {}, kP0}, SetState{V{"A", "B"}, {}, {}, kP0},
       {{"A", 1, kP0}, {"B", 1, kP0}}},
      {"membership_is_exact_string_equality",
       SetState{V{"a"}, {}, {}, kP0}, SetState{V{"A", "a "}, {}, {}, kP0},
       {{"a", 0, kP0}, {"A", 1, kP0}, {"a ", 1, kP0}}},
      {"removal_switches_every_list_off",
       SetState{V{"A"}, V{"X", "Y"}, {}, kP1}, std::nullopt,
       {{"A", 0, kP1}, {"X", 0, kP1}, {"Y", 0, kP1}}},
      {"removal_with_null_lists_switches_nothing",
       SetState{{}, {}, {}, kP1}, std::nullopt, {}},
      {"new_set_switches_every_list_on",
       std::nullopt, SetState{{}, V{"X"}, V{"T"}, kP1},
       {{"X", 1, kP1}, {"T", 1, kP1}}},
      {"rewrite_only", std::nullopt, std::nullopt, {}},
  };
  return cases;
}

enum class Mode { kClient, kServer };

class CommitTest : public commit_test::CommitFixture {};

// Unregistered records for a case; the name matches no registered set, so a
// removal of it leaves the registry alone.
rr::CertSetPtr record_for(const std::optional<SetState> &s) {
  if (!s) return nullptr;
  return make_set("scratch", s->path, s->cert, s->ca, s->trusted);
}

class DeliveryTest
    : public commit_test::CommitFixture,
      public ::testing::WithParamInterface<std::tuple<DeliveryCase, Mode>> {};

TEST_P(DeliveryTest, OperationsInOrderAndDeliveredOnce) {
  const auto &[c, mode] = GetParam();
  start_with(kConf, mode == Mode::kServer ? 1 : 0);
  auto &s = fake::state();
  rr::CertSetPtr old_set = record_for(c.old_state);
  rr::CertSetPtr new_set = record_for(c.new_state);

  LogCapture log;
  int status = 7;
  EXPECT_EQ(cert_set_write(old_set.get(), new_set.get(), &status), 0);

  EXPECT_EQ(s.msg_init_kinds, std::vector<int>{5});
  EXPECT_EQ(s.live_messages, 0);
  if (mode == Mode::kServer) {
    EXPECT_EQ(s.switched, c.ops);
    EXPECT_EQ(s.add_op_calls, 0);
    EXPECT_TRUE(s.sent.empty());
    EXPECT_EQ(status, 0);
  } else {
    EXPECT_TRUE(s.switched.empty());
    if (c.ops.empty()) {
      EXPECT_TRUE(s.sent.empty());
      EXPECT_EQ(status, 0);
    } else {
      ASSERT_EQ(s.sent.size(), 1u);
      EXPECT_EQ(s.sent[0], c.ops);
      EXPECT_EQ(status, 1);
      for (const auto &params : s.op_params)
        EXPECT_EQ(params, (std::vector<int>{0, 1, 2}));
    }
    EXPECT_EQ(s.send_mainloop_calls, 0);
  }
  EXPECT_TRUE(log.messages().empty());

  // The delivery went on to the rewrite: the hand-added group is gone, the
  // registered set is still there.
  auto groups = commit_test::parse_groups(read_cert_sets());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].name, "web");
  EXPECT_NE(cert_set_lookup("web"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryTest,
    ::testing::Combine(::testing::ValuesIn(delivery_cases()),
                       ::testing::Values(Mode::kClient, Mode::kServer)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Mode::kServer ? "_server" : "_client");
    });

// Long lists go through the hash-set lookup; the operations must still be
// exactly those of a plain scan: walked order, every repeated occurrence.
TEST_F(CommitTest, LongListsGiveTheOperationsOfAPlainScan) {
  start_with(kConf);
  std::mt19937 rng(42);
  std::vector<std::string> old_ids, new_ids;
  for (int i = 0; i < 3000; ++i) {
    old_ids.push_back("id-" + std::to_string(rng() % 2000));
    new_ids.push_back("id-" + std::to_string(rng() % 2000));
  }
  std::vector<Op> expected;
  auto lacks = [](const std::vector<std::string> &list, const std::string &id) {
    return std::find(list.begin(), list.end(), id) == list.end();
  };
  for (const auto &id : old_ids)
    if (lacks(new_ids, id)) expected.push_back({id, 0, kP0});
  for (const auto &id : new_ids)
    if (lacks(old_ids, id)) expected.push_back({id, 1, kP1});

  auto old_set = make_set("scratch", kP0, {}, old_ids, {});
  auto new_set = make_set("scratch", kP1, {}, new_ids, {});
  int status = 0;
  EXPECT_EQ(cert_set_write(old_set.get(), new_set.get(), &status), 0);
  ASSERT_EQ(fake::state().sent.size(), 1u);
  EXPECT_EQ(fake::state().sent[0], expected);
  EXPECT_EQ(status, 1);
}

// The argument of cert_set_init chooses the send call.
TEST_F(CommitTest, SendCallChosenAtStart) {
  struct Row {
    int use_mainloop;
    int plain_sends, mainloop_sends;
  };
  for (const Row &row : {Row{0, 1, 0}, Row{1, 0, 1}, Row{7, 0, 1}}) {
    SCOPED_TRACE(row.use_mainloop);
    cert_set_destroy();
    auto &s = fake::state();
    s.send_calls = s.send_mainloop_calls = 0;
    s.sent.clear();
    write_properties({{"c1", "cert"}, {"c2", "cert"}});
    write_cert_sets(kConf);
    ASSERT_EQ(cert_set_init(row.use_mainloop), 0);

    int status = 0;
    EXPECT_EQ(commit_test::commit_web_with_cert_c2(&status), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(s.send_calls, row.plain_sends);
    EXPECT_EQ(s.send_mainloop_calls, row.mainloop_sends);
    EXPECT_EQ(s.sent, (std::vector<std::vector<Op>>{{{"c1", 0, kP0}, {"c2", 1, kP0}}}));
  }
}

// ---- failures of the delivery ---------------------------------------------

struct FailureCase {
  const char *name;
  void (*inject)(fake::State &);
  std::vector<std::string> messages;  // logged, in order
  int add_op_calls;                   // how far the passes got
  bool sent;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

const std::vector<FailureCase> &failure_cases() {
  static const std::vector<FailureCase> cases = {
      {"second_operation_refused",
       [](fake::State &s) { s.add_op_fail_at = 2; },
       {"Failed to add a1", "Error configuring certs"}, 2, false},
      {"first_operation_refused",
       [](fake::State &s) { s.add_op_fail_at = 1; },
       {"Failed to add c1", "Error configuring certs"}, 1, false},
      {"send_fails",
       [](fake::State &s) { s.send_result = 1; },
       {"Error configuring certs"}, 4, true},
      {"service_answers_no",
       [](fake::State &s) { s.answer = 0; },
       {"Failed to configure certificates", "Error configuring certs"}, 4, true},
      {"reply_without_operation",
       [](fake::State &s) { s.reply_without_op = true; },
       {"Failed to configure certificates", "Error configuring certs"}, 4, true},
      {"reply_without_parameter",
       [](fake::State &s) { s.reply_without_param = true; },
       {"Failed to configure certificates", "Error configuring certs"}, 4, true},
  };
  return cases;
}

class DeliveryFailureTest : public commit_test::CommitFixture,
                            public ::testing::WithParamInterface<FailureCase> {};

// A failed delivery reports once, leaves the status 0 and changes neither the
// registry nor the file; the caller's edit of the record stays in memory.
TEST_P(DeliveryFailureTest, ReportedAndNothingPersisted) {
  const FailureCase &c = GetParam();
  start_with(kConf);
  const std::string before_text = read_cert_sets();
  auto &s = fake::state();
  c.inject(s);

  // c1 and a1, a2 go off; c2 goes on: four operations when nothing fails.
  cert_set *web = cert_set_lookup("web");
  rr::CertSetPtr before(cert_set_copy_set(web));
  commit_test::set_list(before->ca, std::vector<std::string>{"a1", "a2"});
  commit_test::set_list(web->cert, std::vector<std::string>{"c2"});

  LogCapture log;
  int status = 7;
  EXPECT_EQ(cert_set_write(before.get(), web, &status), 1);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(log.messages(), c.messages);
  EXPECT_TRUE(log.all_plain_warnings());
  EXPECT_EQ(s.add_op_calls, c.add_op_calls);
  EXPECT_EQ(s.sent.size(), c.sent ? 1u : 0u);
  EXPECT_EQ(s.error_records, 1);
  EXPECT_EQ(s.error_code, 1);
  EXPECT_EQ(s.error_msg, "Error configuring certs");
  EXPECT_EQ(s.live_messages, 0);
  EXPECT_EQ(s.msg_init_calls, 1);

  EXPECT_EQ(read_cert_sets(), before_text);
  EXPECT_EQ(cert_set_lookup("web"), web);
  EXPECT_EQ(as_vector(web->cert), (std::vector<std::string>{"c2"}));
}

INSTANTIATE_TEST_SUITE_P(Rows, DeliveryFailureTest,
                         ::testing::ValuesIn(failure_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A removal whose delivery fails keeps the set registered and in the file.
TEST_F(CommitTest, FailedRemovalKeepsTheSet) {
  start_with(kConf);
  const std::string before_text = read_cert_sets();
  fake::state().send_result = 1;
  cert_set *web = cert_set_lookup("web");
  int status = 0;
  EXPECT_EQ(cert_set_write(web, nullptr, &status), 1);
  EXPECT_EQ(cert_set_lookup("web"), web);
  EXPECT_EQ(read_cert_sets(), before_text);
}

// In the server the certificate library's result does not change the commit.
TEST_F(CommitTest, FailingSwitchInServerIsIgnored) {
  start_with(kConf, 1);
  auto &s = fake::state();
  s.switch_result = 1;
  LogCapture log;
  int status = 7;
  EXPECT_EQ(commit_test::commit_web_with_cert_c2(&status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(s.switched, (std::vector<Op>{{"c1", 0, kP0}, {"c2", 1, kP0}}));
  EXPECT_EQ(s.error_records, 0);
  EXPECT_NE(read_cert_sets().find("cert=c2;"), std::string::npos);
}

// The service applied the change but the file could not be rewritten: the
// status tells the caller that the switches stand, the result that nothing
// was saved.
struct SaveFailure {
  const char *name;
  void (*inject)();
};

void PrintTo(const SaveFailure &c, std::ostream *os) { *os << c.name; }

class AppliedButNotSavedTest : public commit_test::CommitFixture,
                               public ::testing::WithParamInterface<SaveFailure> {};

TEST_P(AppliedButNotSavedTest, StatusOneResultOne) {
  start_with(kConf);
  GetParam().inject();
  int status = 0;
  EXPECT_EQ(commit_test::commit_web_with_cert_c2(&status), 1);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(fake::state().sent.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AppliedButNotSavedTest,
    ::testing::Values(
        SaveFailure{"mode_refused", [] { fake::state().set_mode_result = 1; }},
        SaveFailure{"file_gone", [] { g_unlink(fake::state().cert_set_conf.c_str()); }},
        SaveFailure{"id_not_storable", [] { fake::state().encode_refuse = {"c2"}; }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- commits outside the normal call forms --------------------------------

// Without a loaded registry there is nothing to regenerate the file from: the
// commit refuses before it switches or writes anything. A record registered
// before any start makes a registry of one set that no start has read or
// locked: committing it would rewrite the device's file with that set alone.
// A start that failed part-way leaves the sets read before the failure: a
// rewrite from them would drop every set after it.
TEST_F(CommitTest, CommitWithoutRegistryTouchesNothing) {
  for (const char *when : {"before start", "after destroy", "one set registered before start",
                           "after a start that failed part-way"}) {
    SCOPED_TRACE(when);
    const std::string w = when;
    if (w == "after destroy") {
      start_with(kConf);
      cert_set_destroy();
    } else if (w == "after a start that failed part-way") {
      write_properties({{"c1", "cert"}});
      write_cert_sets("[web]\npath=" + std::string(kP0) +
                      "\n\n[broken]\npath=x/client/y/0\ncert=%zz\n\n[later]\npath=" +
                      std::string(kP1) + "\n");
      ASSERT_EQ(cert_set_init_server(0), 1);
      ASSERT_NE(cert_set_lookup("web"), nullptr);
      ASSERT_EQ(cert_set_lookup("later"), nullptr);
    } else {
      write_cert_sets(kConf);
    }
    if (w == "one set registered before start") {
      auto placeholder = make_set("web", kP0, {}, {}, {});
      cert_set_replace_set(placeholder.get(), make_set("early", kP1, {}, {}, {}).release());
      ASSERT_NE(cert_set_lookup("early"), nullptr);
    }
    auto &s = fake::state();
    s.error_code = 0;
    s.error_records = 0;
    const std::string before_text = read_cert_sets();
    auto set = make_set("web", kP0, std::vector<std::string>{"c1"}, {}, {});
    for (auto [old_set, new_set] : {std::pair{set.get(), set.get()},
                                    std::pair{set.get(), (cert_set *)nullptr},
                                    std::pair{(cert_set *)nullptr, (cert_set *)nullptr}}) {
      LogCapture log;
      int status = 7;
      EXPECT_EQ(cert_set_write(old_set, new_set, &status), 1);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(log.messages(),
                std::vector<std::string>{"Cannot commit: certificate sets are not loaded"});
    }
    EXPECT_EQ(s.error_code, 1);
    EXPECT_EQ(s.error_records, 1);
    EXPECT_EQ(s.msg_init_calls, 0);
    EXPECT_TRUE(s.switched.empty());
    EXPECT_TRUE(s.mode_calls.empty());
    EXPECT_EQ(read_cert_sets(), before_text);
    cert_set_destroy();
  }
}

// A NULL status pointer cannot be written: the commit refuses and changes
// nothing.
TEST_F(CommitTest, NullStatusChangesNothing) {
  start_with(kConf);
  const std::string before_text = read_cert_sets();
  cert_set *web = cert_set_lookup("web");
  EXPECT_EQ(cert_set_write(web, nullptr, nullptr), 1);
  EXPECT_EQ(cert_set_lookup("web"), web);
  EXPECT_EQ(fake::state().msg_init_calls, 0);
  EXPECT_EQ(read_cert_sets(), before_text);
}

}  // namespace
