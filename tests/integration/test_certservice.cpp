// The certificate service and its client library across processes: requests
// applied, peers checked, bad input survived, time-outs, the main-loop send,
// and a clean stop.
#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/certmsg.h"
#include "platform/certutil.h"
#include "scratch.h"

namespace {

constexpr int kSwitchKind = 5;

struct Switch {
  std::string id;
  int enable;
  std::string path;
};

// Sends one request of |switches|; returns the first parameter of the
// answer, or -1 when the send failed.
int send_switches(const std::vector<Switch> &switches, bool mainloop = false) {
  cert_msg *request = nullptr;
  cert_msg_init(&request, kSwitchKind);
  for (const Switch &s : switches) {
    EXPECT_EQ(cert_msg_add_op(request, 0, s.id.c_str(), 1, s.enable, 2, s.path.c_str()), 0);
  }
  cert_msg *reply = nullptr;
  int rc = mainloop ? cert_msg_send_req_mainloop(&reply, request) : cert_msg_send_req(&reply, request);
  int answer = -1;
  if (rc == 0) {
    EXPECT_NE(reply, nullptr);
    if (reply != nullptr && reply->ops != nullptr && reply->ops[0] != nullptr &&
        reply->ops[0]->prms != nullptr && reply->ops[0]->prms[0] != nullptr) {
      answer = cert_prm_get_int(reply->ops[0]->prms[0]);
    } else {
      ADD_FAILURE() << "reply without a first parameter";
    }
  }
  cert_msg_destroy(request);
  cert_msg_destroy(reply);
  return answer;
}

// A raw connection to a socket, for sending what the library never would.
class RawClient {
 public:
  explicit RawClient(const std::string &path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
    struct timeval tv = {5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }
  void send_bytes(const std::string &bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void finish_sending() { shutdown(fd_, SHUT_WR); }
  int fd() const { return fd_; }
  // Everything the service sends until it closes (or 5 s pass).
  std::string read_all() {
    std::string data;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0) data.append(buffer, static_cast<size_t>(n));
    closed_by_peer_ = n == 0;
    return data;
  }
  // Whether the last read_all ended because the service closed (not 5 s
  // of silence).
  bool closed_by_peer() const { return closed_by_peer_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_by_peer_ = false;
};

std::string be32(uint32_t value) {
  uint32_t be = GUINT32_TO_BE(value);
  return std::string(reinterpret_cast<const char *>(&be), 4);
}

// A message in the service's wire form, built independently of the library.
std::string frame(GVariant *body) {
  g_variant_ref_sink(body);
  std::string data(static_cast<const char *>(g_variant_get_data(body)), g_variant_get_size(body));
  g_variant_unref(body);
  return be32(static_cast<uint32_t>(data.size())) + data;
}

// A byte string without the terminating NUL that the text form b'...' adds.
GVariant *bytes(const std::string &text) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
}

std::string answer_frame(int answer) {
  return frame(g_variant_new_parsed("(5, [[(0, <int32 %i>)]])", answer));
}

// The first parameter of an answer in wire form, or -1.
int parse_answer(const std::string &bytes) {
  if (bytes.size() < 4) return -1;
  GBytes *data = g_bytes_new(bytes.data() + 4, bytes.size() - 4);
  GVariant *v = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(iaa(iv))"), data, FALSE));
  g_bytes_unref(data);
  int answer = -1;
  GVariant *value = nullptr;
  if (g_variant_is_normal_form(v)) {
    GVariant *ops = g_variant_get_child_value(v, 1);
    if (g_variant_n_children(ops) > 0) {
      GVariant *op = g_variant_get_child_value(ops, 0);
      if (g_variant_n_children(op) > 0) {
        g_variant_get_child(op, 0, "(iv)", nullptr, &value);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) answer = g_variant_get_int32(value);
        g_variant_unref(value);
      }
      g_variant_unref(op);
    }
    g_variant_unref(ops);
  }
  g_variant_unref(v);
  return answer;
}

class CertServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.make_set_dir(kPath);
    service_ = std::make_unique<rr_test::ServiceProcess>(scratch_);
    ASSERT_TRUE(service_->start()) << service_->log();
  }
  void TearDown() override {
    if (service_->running()) {
      EXPECT_EQ(service_->stop(), 0) << service_->log();
    }
    // Under the sanitizers the service reports its own faults here.
    EXPECT_EQ(service_->log().find("Sanitizer"), std::string::npos) << service_->log();
  }

  static constexpr const char *kPath = "event/client/http/0";
  rr_test::ScratchPrefix scratch_;
  std::unique_ptr<rr_test::ServiceProcess> service_;
};

TEST_F(CertServiceTest, AppliesEverySwitchOfARequestInOrder) {
  EXPECT_EQ(send_switches({{"server-cert", 1, kPath}, {"ca one", 1, kPath}, {"old", 0, kPath}}), 1);
  EXPECT_EQ(scratch_.enabled_ids(kPath), (std::vector<std::string>{"ca one", "server-cert"}));
  std::vector<std::string> log = scratch_.switch_log_lines();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find(" on id=\"server-cert\" set=\"event/client/http/0\" ok"), std::string::npos)
      << log[0];
  EXPECT_NE(log[1].find(" on id=\"ca one\" "), std::string::npos) << log[1];
  EXPECT_NE(log[2].find(" off id=\"old\" "), std::string::npos) << log[2];

  EXPECT_EQ(send_switches({{"server-cert", 0, kPath}}), 1);
  EXPECT_EQ(scratch_.enabled_ids(kPath), (std::vector<std::string>{"ca one"}));
}

TEST_F(CertServiceTest, AnswersNoWhenASwitchCannotBeApplied) {
  // The second set has no directory: its switch fails, the first still
  // happens, and the answer tells the client that not everything was done.
  EXPECT_EQ(send_switches({{"a", 1, kPath}, {"b", 1, "event/client/http/9"}}), 0);
  EXPECT_EQ(scratch_.enabled_ids(kPath), (std::vector<std::string>{"a"}));
  std::vector<std::string> log = scratch_.switch_log_lines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find(" failed"), std::string::npos) << log[1];
}

TEST_F(CertServiceTest, RefusesMalformedOperationsWithoutApplyingAny) {
  struct Case {
    const char *name;
    int kind;
    int id_param, flag_param, enable, path_param;
  };
  const Case cases[] = {
      {"unknown request kind", 4, 0, 1, 1, 2},
      {"enable flag out of range", kSwitchKind, 0, 1, 2, 2},
      {"no id parameter", kSwitchKind, 7, 1, 1, 2},
      {"no path parameter", kSwitchKind, 0, 1, 1, 7},
      {"id where the flag belongs", kSwitchKind, 1, 0, 1, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cert_msg *request = nullptr;
    cert_msg_init(&request, c.kind);
    // A good operation first: nothing of a bad request may be applied.
    cert_msg_add_op(request, 0, "good", 1, 1, 2, kPath);
    cert_msg_add_op(request, c.id_param, "bad", c.flag_param, c.enable, c.path_param, kPath);
    cert_msg *reply = nullptr;
    ASSERT_EQ(cert_msg_send_req(&reply, request), 0);
    EXPECT_EQ(cert_prm_get_int(reply->ops[0]->prms[0]), 0);
    cert_msg_destroy(request);
    cert_msg_destroy(reply);
  }
  EXPECT_TRUE(scratch_.enabled_ids(kPath).empty());
  EXPECT_TRUE(scratch_.switch_log_lines().empty());
  EXPECT_EQ(send_switches({{"good", 1, kPath}}), 1);
}

TEST_F(CertServiceTest, SurvivesTruncatedGarbageAndOversizedRequests) {
  std::string good = frame(g_variant_new_parsed("(5, [[(0, <%@ay>), (1, <int32 1>), (2, <%@ay>)]])",
                                                 bytes("x"), bytes(kPath)));
  struct Case {
    const char *name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"cut off inside the length", std::string("\0\0", 2)},
      {"cut off inside the body", good.substr(0, good.size() - 5)},
      {"length without body", be32(100)},
      {"empty body", be32(0)},
      {"garbage body", be32(16) + std::string(16, '\xff')},
      {"wrong variant type", frame(g_variant_new_parsed("('not', 'this')"))},
      {"string where a byte string belongs",
       frame(g_variant_new_parsed("(5, [[(0, <'x'>), (1, <int32 1>), (2, <'p'>)]])"))},
      {"id holding a NUL byte",
       frame(g_variant_new_parsed("(5, [[(0, <[byte 0x65, 0, 0x66]>), (1, <int32 1>), (2, <%@ay>)]])",
                                  bytes(kPath)))},
      {"announces more than the limit", be32(0xffffffffu) + "abc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(service_->socket_path());
    ASSERT_TRUE(client.connected());
    client.send_bytes(c.bytes);
    client.finish_sending();
    std::string reply = client.read_all();
    // Either a negative answer or a closed connection; never a yes.
    if (!reply.empty()) {
      EXPECT_EQ(parse_answer(reply), 0);
    }
  }
  EXPECT_TRUE(scratch_.enabled_ids(kPath).empty());
  // Still serving, and the well-formed raw request is understood as such.
  RawClient client(service_->socket_path());
  client.send_bytes(good);
  EXPECT_EQ(parse_answer(client.read_all()), 1);
  EXPECT_EQ(scratch_.enabled_ids(kPath), (std::vector<std::string>{"x"}));
}

TEST_F(CertServiceTest, ByteStringIdsArriveUnchanged) {
  const std::string odd = "line\nbreak \xff\xfe [group] %41";
  EXPECT_EQ(send_switches({{odd, 1, kPath}}), 1);
  EXPECT_EQ(scratch_.enabled_ids(kPath), (std::vector<std::string>{odd}));
  // The newline cannot forge a second log line.
  EXPECT_EQ(scratch_.switch_log_lines().size(), 1u);
}

TEST_F(CertServiceTest, SocketIsGroupOnlyAndRemovedOnSigterm) {
  struct stat st;
  ASSERT_EQ(lstat(service_->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, cert_util_gid_cert());
  EXPECT_EQ(service_->stop(), 0) << service_->log();
  EXPECT_NE(lstat(service_->socket_path().c_str(), &st), 0);
  EXPECT_NE(service_->log().find("stopped"), std::string::npos);
}

TEST_F(CertServiceTest, StalledClientIsDroppedAndDoesNotBlockOthers) {
  // Restart with a short client time-out.
  ASSERT_EQ(service_->stop(), 0);
  rr_test::ScopedEnv timeout("CERT_SERVICE_TIMEOUT_MS", "300");
  service_ = std::make_unique<rr_test::ServiceProcess>(scratch_);
  ASSERT_TRUE(service_->start()) << service_->log();

  RawClient stalled(service_->socket_path());
  ASSERT_TRUE(stalled.connected());
  stalled.send_bytes(be32(1000) + "only a little");
  RawClient silent(service_->socket_path());
  ASSERT_TRUE(silent.connected());

  {
    // The client time-out applies to this send as well; give it room.
    rr_test::ScopedEnv client_timeout("CERT_SERVICE_TIMEOUT_MS", "5000");
    EXPECT_EQ(send_switches({{"x", 1, kPath}}), 1);
  }
  // The stalled ones are cut off rather than waited for.
  EXPECT_TRUE(stalled.read_all().empty());
  EXPECT_TRUE(stalled.closed_by_peer());
  EXPECT_TRUE(silent.read_all().empty());
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_NE(service_->log().find("no complete exchange in time"), std::string::npos);
  EXPECT_EQ(send_switches({{"y", 1, kPath}}), 1);
}

// ---- peers --------------------------------------------------------------------------

struct PeerCase {
  const char *name;
  bool cert_gid_primary;        // run with the certificate group as primary group
  bool cert_gid_supplementary;  // hold it as a supplementary group
  int expected;                 // answer
};

class CertServicePeerTest : public CertServiceTest,
                            public ::testing::WithParamInterface<PeerCase> {};

// Runs one send in a child process as uid/gid |nobody|, with the given groups.
int send_as_other_user(uid_t uid, gid_t gid, const std::vector<gid_t> &groups, const char *path) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -2;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    int answer = -3;
    if (setgroups(groups.size(), groups.data()) == 0 && setgid(gid) == 0 && setuid(uid) == 0) {
      cert_msg *request = nullptr;
      cert_msg_init(&request, kSwitchKind);
      cert_msg_add_op(request, 0, "from-other-user", 1, 1, 2, path);
      cert_msg *reply = nullptr;
      answer = cert_msg_send_req(&reply, request) == 0 ? cert_prm_get_int(reply->ops[0]->prms[0]) : -1;
    }
    if (write(pipe_fds[1], &answer, sizeof answer) != sizeof answer) _exit(1);
    _exit(0);
  }
  close(pipe_fds[1]);
  int answer = -2;
  if (read(pipe_fds[0], &answer, sizeof answer) != sizeof answer) answer = -2;
  close(pipe_fds[0]);
  waitpid(pid, nullptr, 0);
  return answer;
}

TEST_P(CertServicePeerTest, OnlyRootAndTheCertificateGroupMaySwitch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const PeerCase &c = GetParam();
  const uid_t other = 65534;
  const gid_t cert_gid = cert_util_gid_cert();
  const gid_t other_gid = cert_gid == 65534 ? 65533 : 65534;
  // The socket is opened up for everyone, so that only the service's own
  // check of the peer stands between the caller and the switch.
  ASSERT_EQ(chmod(service_->socket_path().c_str(), 0666), 0);
  std::vector<gid_t> groups;
  if (c.cert_gid_supplementary) groups.push_back(cert_gid);
  int answer = send_as_other_user(other, c.cert_gid_primary ? cert_gid : other_gid, groups, kPath);
  EXPECT_EQ(answer, c.expected) << service_->log();
  if (c.expected == 0) {
    EXPECT_TRUE(scratch_.enabled_ids(kPath).empty());
    EXPECT_NE(service_->log().find("uid 65534"), std::string::npos) << service_->log();
    EXPECT_NE(service_->log().find("request refused"), std::string::npos);
  } else {
    EXPECT_EQ(scratch_.enabled_ids(kPath), (std::vector<std::string>{"from-other-user"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, CertServicePeerTest,
                         ::testing::Values(PeerCase{"outsider", false, false, 0},
                                           PeerCase{"primary_group", true, false, 1},
                                           PeerCase{"supplementary_group", false, true, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Runs one raw exchange in a child process as |uid|/|gid| without
// supplementary groups: sends |bytes| without closing its side, then returns
// everything the service answers (the child gives up after 5 s of silence).
std::string raw_exchange_as(uid_t uid, gid_t gid, const std::string &socket_path,
                            const std::string &bytes) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
    RawClient client(socket_path);
    if (!client.connected()) _exit(1);
    // The connection stays open for sending: the answer must not wait for
    // the client to give up.
    if (send(client.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) _exit(1);
    std::string reply = client.read_all();
    if (write(pipe_fds[1], reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
      _exit(1);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<size_t>(n));
  close(pipe_fds[0]);
  waitpid(pid, nullptr, 0);
  return reply;
}

TEST_F(CertServiceTest, OutsidersHearNoWithoutTheirRequestBeingRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_EQ(chmod(service_->socket_path().c_str(), 0666), 0);
  const gid_t other_gid = cert_util_gid_cert() == 65534 ? 65533 : 65534;
  const std::string good = frame(g_variant_new_parsed(
      "(5, [[(0, <%@ay>), (1, <int32 1>), (2, <%@ay>)]])", bytes("x"), bytes(kPath)));
  struct Case {
    const char *name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a well-formed request", good},
      {"garbage", be32(16) + std::string(16, '\xff')},
      // Not waited for: the service would otherwise keep collecting it
      // until the client time-out, for as many connections as an outsider
      // cares to open.
      {"a request announcing a megabyte", be32(1u << 20) + "only a little"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    gint64 start = g_get_monotonic_time();
    EXPECT_EQ(parse_answer(raw_exchange_as(65534, other_gid, service_->socket_path(), c.bytes)), 0)
        << service_->log();
    EXPECT_LT(g_get_monotonic_time() - start, 3 * G_USEC_PER_SEC);
  }
  EXPECT_TRUE(scratch_.enabled_ids(kPath).empty());
  std::string log = service_->log();
  size_t refusals = 0;
  for (size_t at = 0; (at = log.find("not root nor in the certificate group", at)) != std::string::npos;
       ++at)
    ++refusals;
  EXPECT_EQ(refusals, cases.size()) << log;
  // An outsider's bytes are never parsed.
  EXPECT_EQ(log.find("malformed request"), std::string::npos) << log;
  EXPECT_NE(log.find("request larger than 65536 bytes refused"), std::string::npos) << log;
}

// What counts is the groups the connecting process holds: a process that
// gave up the certificate group (as a sandboxed part of a program does) is
// refused even though its user is listed as a member of it.
TEST_F(CertServiceTest, AMemberInTheGroupDatabaseWhoseProcessDroppedTheGroupIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Any group of this machine that lists an ordinary user as a member.
  std::string group_name;
  gid_t group_gid = 0;
  uid_t member = 0;
  setgrent();
  while (struct group *gr = getgrent()) {
    if (gr->gr_gid == 0 || gr->gr_mem == nullptr || gr->gr_mem[0] == nullptr) continue;
    struct passwd *pw = getpwnam(gr->gr_mem[0]);
    if (pw == nullptr || pw->pw_uid == 0 || pw->pw_gid == gr->gr_gid) continue;
    group_name = gr->gr_name;
    group_gid = gr->gr_gid;
    member = pw->pw_uid;
    break;
  }
  endgrent();
  if (group_name.empty()) GTEST_SKIP() << "no group here lists an ordinary user as member";

  ASSERT_EQ(service_->stop(), 0);
  rr_test::ScopedEnv group("CERT_GROUP", group_name);
  service_ = std::make_unique<rr_test::ServiceProcess>(scratch_);
  ASSERT_TRUE(service_->start()) << service_->log();
  ASSERT_EQ(chmod(service_->socket_path().c_str(), 0666), 0);
  const gid_t other_gid = group_gid == 65534 ? 65533 : 65534;

  EXPECT_EQ(send_as_other_user(member, other_gid, {}, kPath), 0) << service_->log();
  EXPECT_TRUE(scratch_.enabled_ids(kPath).empty());
  // The same user holding the group may switch.
  EXPECT_EQ(send_as_other_user(member, other_gid, {group_gid}, kPath), 1) << service_->log();
}

TEST_F(CertServiceTest, SocketModeKeepsOutsidersFromConnecting) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const gid_t other_gid = cert_util_gid_cert() == 65534 ? 65533 : 65534;
  EXPECT_EQ(send_as_other_user(65534, other_gid, {}, kPath), -1);
  EXPECT_TRUE(scratch_.enabled_ids(kPath).empty());
}

// An outsider can open connections until the service runs out of
// descriptors. The service must then wait for clients to go instead of
// spinning on the listener, and serve again once they have.
TEST_F(CertServiceTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
  ASSERT_EQ(service_->stop(), 0);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  service_ = std::make_unique<rr_test::ServiceProcess>(scratch_);
  bool started = service_->start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(started) << service_->log();

  {
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < 60; ++i) crowd.push_back(std::make_unique<RawClient>(service_->socket_path()));
    g_usleep(500 * 1000);
    std::string log = service_->log();
    size_t complaints = 0;
    for (size_t at = 0; (at = log.find("accept:", at)) != std::string::npos; ++at) ++complaints;
    EXPECT_GE(complaints, 1u) << "the limit was never reached";
    EXPECT_LE(complaints, 2u) << log.substr(0, 2000);
  }
  // The crowd has gone: the service answers again.
  rr_test::ScopedEnv client_timeout("CERT_SERVICE_TIMEOUT_MS", "5000");
  EXPECT_EQ(send_switches({{"x", 1, kPath}}), 1) << service_->log().substr(0, 2000);
}

// Peers without the rights holding connections open (up to the client
// time-out, and again and again) must not use up what the service has for
// clients with them.
TEST_F(CertServiceTest, OutsidersHoldingConnectionsDoNotCrowdOutClients) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_EQ(service_->stop(), 0);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  service_ = std::make_unique<rr_test::ServiceProcess>(scratch_);
  bool started = service_->start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(started) << service_->log();
  ASSERT_EQ(chmod(service_->socket_path().c_str(), 0666), 0);

  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  const gid_t other_gid = cert_util_gid_cert() == 65534 ? 65533 : 65534;
  pid_t crowd = fork();
  ASSERT_GE(crowd, 0);
  if (crowd == 0) {
    close(ready[0]);
    close(hold[1]);
    if (setgroups(0, nullptr) != 0 || setgid(other_gid) != 0 || setuid(65534) != 0) _exit(1);
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, service_->socket_path().c_str(), sizeof address.sun_path - 1);
    // Non-blocking: once the backlog is full a connect would wait.
    for (int i = 0; i < 150; ++i) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    }
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    if (read(hold[0], &byte, 1) < 0) _exit(1);  // held until the test is done
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  g_usleep(200 * 1000);
  {
    // Far below the service's own time-out for the crowd.
    rr_test::ScopedEnv client_timeout("CERT_SERVICE_TIMEOUT_MS", "3000");
    EXPECT_EQ(send_switches({{"x", 1, kPath}}), 1) << service_->log().substr(0, 3000);
  }
  close(hold[1]);
  close(ready[0]);
  waitpid(crowd, nullptr, 0);
  EXPECT_NE(service_->log().find("closing further ones unanswered"), std::string::npos);
}

// ---- the client side against a fake service ------------------------------------------------

// Listens on a socket and, for each connection, reads the request and then
// answers yes after |delay_ms|, or never answers at all (the connection is
// kept open until the server goes away).
class FakeServer {
 public:
  FakeServer(const std::string &path, int delay_ms, bool answers,
             std::string answer = answer_frame(1))
      : path_(path), delay_ms_(delay_ms), answers_(answers), answer_(std::move(answer)) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bind(listener_, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    unlink(path_.c_str());
  }

 private:
  void serve() {
    std::vector<int> held;
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) break;
      char header[4];
      if (recv(fd, header, 4, MSG_WAITALL) == 4) {
        uint32_t length;
        std::memcpy(&length, header, 4);
        std::string body(GUINT32_FROM_BE(length), '\0');
        recv(fd, body.data(), body.size(), MSG_WAITALL);
      }
      if (answers_) {
        g_usleep(static_cast<gulong>(delay_ms_) * 1000);
        send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        close(fd);
      } else {
        held.push_back(fd);
      }
    }
    for (int fd : held) close(fd);
  }

  std::string path_;
  int delay_ms_;
  bool answers_;
  std::string answer_;
  int listener_ = -1;
  std::thread thread_;
};

class CertMsgClientTest : public ::testing::Test {
 protected:
  rr_test::ScratchPrefix scratch_;
};

TEST_F(CertMsgClientTest, BothSendsTimeOutWhenTheServiceNeverAnswers) {
  FakeServer server(scratch_.socket_path(), 0, /*answers=*/false);
  rr_test::ScopedEnv timeout("CERT_SERVICE_TIMEOUT_MS", "200");
  for (bool mainloop : {false, true}) {
    SCOPED_TRACE(mainloop ? "main loop" : "blocking");
    gint64 start = g_get_monotonic_time();
    EXPECT_EQ(send_switches({{"x", 1, "a/b/c/0"}}, mainloop), -1);
    // Returned on its own, long before any outer watchdog would fire.
    EXPECT_LT(g_get_monotonic_time() - start, 5 * G_USEC_PER_SEC);
  }
}

// Whatever a service answers, the client neither crashes nor reads a yes
// into it: the answer is taken the way the library takes it, the first
// parameter of the first operation, each level checked.
TEST_F(CertMsgClientTest, ABrokenOrHostileAnswerIsNeverAYes) {
  // A yes followed by enough empty operations to pass 64 KiB: no answer of
  // the service is that long, and the client does not collect one.
  GVariantBuilder many;
  g_variant_builder_init(&many, G_VARIANT_TYPE("aa(iv)"));
  g_variant_builder_add_value(&many, g_variant_new_parsed("[(0, <int32 1>)]"));
  for (int i = 0; i < 70 * 1024; ++i)
    g_variant_builder_add_value(&many, g_variant_new_array(G_VARIANT_TYPE("(iv)"), nullptr, 0));
  struct Case {
    const char *name;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no operation", frame(g_variant_new_parsed("(5, @aa(iv) [])"))},
      {"an operation without parameters", frame(g_variant_new_parsed("(5, [@a(iv) []])"))},
      {"a byte string for the answer", frame(g_variant_new_parsed("(5, [[(0, <b'yes'>)]])"))},
      {"an answer that is not a message", be32(8) + std::string(8, '\xff')},
      {"an answer cut off", answer_frame(1).substr(0, 10)},
      {"an answer announcing 4 GiB", be32(0xffffffffu) + answer_frame(1)},
      {"a yes drowned in operations", frame(g_variant_new("(i@aa(iv))", 5, g_variant_builder_end(&many)))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(scratch_.socket_path(), 0, /*answers=*/true, c.answer);
    cert_msg *request = nullptr;
    cert_msg_init(&request, kSwitchKind);
    cert_msg_add_op(request, 0, "x", 1, 1, 2, "a/b/c/0");
    cert_msg *reply = nullptr;
    if (cert_msg_send_req(&reply, request) == 0) {
      ASSERT_NE(reply, nullptr);
      int answer = 0;
      if (reply->ops != nullptr && reply->ops[0] != nullptr && reply->ops[0]->prms != nullptr &&
          reply->ops[0]->prms[0] != nullptr)
        answer = cert_prm_get_int(reply->ops[0]->prms[0]);
      EXPECT_NE(answer, 1);
    }
    cert_msg_destroy(reply);
    cert_msg_destroy(request);
  }
}

TEST_F(CertMsgClientTest, SendsFailAtOnceWithoutAService) {
  for (bool mainloop : {false, true}) {
    SCOPED_TRACE(mainloop ? "main loop" : "blocking");
    EXPECT_EQ(send_switches({{"x", 1, "a/b/c/0"}}, mainloop), -1);
  }
}

TEST_F(CertMsgClientTest, MainLoopSendKeepsServingTheCallersSources) {
  FakeServer server(scratch_.socket_path(), 300, /*answers=*/true);
  struct Case {
    const char *name;
    bool mainloop;
    bool pushed_context;  // the caller runs its own thread-default context
  };
  for (const Case &c : {Case{"blocking", false, false}, Case{"main loop, global context", true, false},
                        Case{"main loop, pushed context", true, true}}) {
    SCOPED_TRACE(c.name);
    GMainContext *context = c.pushed_context ? g_main_context_new() : nullptr;
    if (context != nullptr) g_main_context_push_thread_default(context);
    int ticks = 0;
    GSource *tick = g_timeout_source_new(10);
    g_source_set_callback(
        tick, [](gpointer data) -> gboolean {
          ++*static_cast<int *>(data);
          return G_SOURCE_CONTINUE;
        },
        &ticks, nullptr);
    g_source_attach(tick, context);
    EXPECT_EQ(send_switches({{"x", 1, "a/b/c/0"}}, c.mainloop), 1);
    g_source_destroy(tick);
    g_source_unref(tick);
    if (c.mainloop) {
      EXPECT_GE(ticks, 5);  // 300 ms of waiting, ticks every 10 ms
    } else {
      EXPECT_EQ(ticks, 0);  // the blocking send runs nothing of the caller's
    }
    if (context != nullptr) {
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    }
  }
}

TEST_F(CertMsgClientTest, MainLoopSendWorksFromInsideARunningLoop) {
  scratch_.make_set_dir("a/b/c/0");
  rr_test::ServiceProcess service(scratch_);
  ASSERT_TRUE(service.start()) << service.log();
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  struct State {
    GMainLoop *loop;
    int answer = -2;
  } state{loop};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto *st = static_cast<State *>(data);
        st->answer = send_switches({{"x", 1, "a/b/c/0"}}, true);
        g_main_loop_quit(st->loop);
        return G_SOURCE_REMOVE;
      },
      &state);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  EXPECT_EQ(state.answer, 1);
  EXPECT_EQ(scratch_.enabled_ids("a/b/c/0"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(service.stop(), 0);
}

TEST_F(CertMsgClientTest, MessagesHoldWhatWasAdded) {
  cert_msg *msg = nullptr;
  ASSERT_EQ(cert_msg_init(&msg, kSwitchKind), 0);
  EXPECT_EQ(cert_msg_no_ops(msg), 0);
  EXPECT_EQ(msg->ops[0], nullptr);
  EXPECT_EQ(cert_msg_add_op(msg, 0, "id", 1, 1, 2, "p/a/t/0"), 0);
  EXPECT_EQ(cert_msg_add_op(msg, 0, "id2", 1, 0, 2, "p/a/t/0"), 0);
  EXPECT_NE(cert_msg_add_op(msg, 0, nullptr, 1, 0, 2, "p"), 0);
  EXPECT_NE(cert_msg_add_op(msg, 0, "x", 1, 0, 2, nullptr), 0);
  EXPECT_NE(cert_msg_add_op(nullptr, 0, "x", 1, 0, 2, "p"), 0);
  EXPECT_EQ(cert_msg_no_ops(msg), 2);
  ASSERT_NE(msg->ops[1], nullptr);
  EXPECT_EQ(msg->ops[2], nullptr);
  // The flag is the only integer parameter; the others read as 0.
  EXPECT_EQ(cert_prm_get_int(msg->ops[0]->prms[1]), 1);
  EXPECT_EQ(cert_prm_get_int(msg->ops[1]->prms[1]), 0);
  EXPECT_EQ(cert_prm_get_int(msg->ops[0]->prms[0]), 0);
  EXPECT_EQ(msg->ops[0]->prms[3], nullptr);
  EXPECT_EQ(cert_prm_get_int(nullptr), 0);
  EXPECT_EQ(cert_msg_no_ops(nullptr), 0);
  EXPECT_NE(cert_msg_init(nullptr, kSwitchKind), 0);
  cert_msg *reply = nullptr;
  EXPECT_NE(cert_msg_send_req(&reply, nullptr), 0);
  EXPECT_NE(cert_msg_send_req(nullptr, msg), 0);
  EXPECT_NE(cert_msg_send_req_mainloop(&reply, nullptr), 0);
  EXPECT_EQ(reply, nullptr);
  cert_msg_destroy(msg);
  cert_msg_destroy(nullptr);
}

// ---- starting ---------------------------------------------------------------------------

TEST(CertServiceStart, ReplacesAStaleSocketButNotALiveServiceOrAFile) {
  rr_test::ScratchPrefix scratch;
  // A socket file left behind by a service that died.
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, scratch.socket_path().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    close(fd);
  }
  rr_test::ServiceProcess first(scratch);
  ASSERT_TRUE(first.start()) << first.log();
  EXPECT_NE(first.log().find("removed stale socket"), std::string::npos);

  // A second service must not steal the socket of the running one.
  rr_test::RunResult second =
      rr_test::run_program({rr_test::binary_path("certservice"), "--foreground"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("another service is listening"), std::string::npos) << second.err;
  EXPECT_TRUE(rr_test::socket_accepts(scratch.socket_path()));
  EXPECT_EQ(first.stop(), 0);

  // Something that is not a socket is never removed.
  scratch.write_file("run/certservice.sock", "not a socket");
  rr_test::RunResult third =
      rr_test::run_program({rr_test::binary_path("certservice"), "--foreground"});
  EXPECT_EQ(third.exit_code, 1);
  EXPECT_EQ(scratch.read_file("run/certservice.sock"), "not a socket");
}

// Two services started at the same moment: the first has bound its socket
// but is not listening yet, so the socket looks stale to the second. The
// second must leave it alone rather than remove it and orphan the first.
TEST(CertServiceStart, NeverTakesTheSocketOfAServiceThatIsStillStarting) {
  rr_test::ScratchPrefix scratch;
  const std::string path = scratch.socket_path();
  int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  int bound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(bound, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
  struct stat before;
  ASSERT_EQ(lstat(path.c_str(), &before), 0);

  rr_test::ServiceProcess second(scratch);
  EXPECT_FALSE(second.start());
  EXPECT_NE(second.log().find("another service is listening"), std::string::npos) << second.log();
  struct stat after;
  ASSERT_EQ(lstat(path.c_str(), &after), 0) << "the first service's socket was removed";
  EXPECT_EQ(after.st_ino, before.st_ino);

  // Once the first one is gone for good, its socket is stale and replaced.
  close(bound);
  close(lock);
  rr_test::ServiceProcess third(scratch);
  ASSERT_TRUE(third.start()) << third.log();
  EXPECT_NE(third.log().find("removed stale socket"), std::string::npos);
  EXPECT_EQ(third.stop(), 0);
}

TEST(CertServiceStart, DetachesWithoutForegroundAndStopsOnSigint) {
  rr_test::ScratchPrefix scratch;
  std::string socket = scratch.at("run/other.sock");
  std::string log = scratch.at("var/log/detached.stderr");
  // The detached service keeps stderr open, so it goes to a file here.
  rr_test::RunResult launched = rr_test::run_program(
      {"/bin/sh", "-c", "exec \"$0\" --socket \"$1\" 2>\"$2\"", rr_test::binary_path("certservice"),
       socket, log});
  // It returns once it listens, with the service left running.
  ASSERT_EQ(launched.exit_code, 0) << launched.err;
  ASSERT_TRUE(rr_test::socket_accepts(socket));
  {
    rr_test::ScopedEnv path("CERT_SERVICE_SOCKET", socket);
    scratch.make_set_dir("a/b/c/0");
    EXPECT_EQ(send_switches({{"x", 1, "a/b/c/0"}}), 1);
  }
  // The service names its pid in every log line.
  std::string text = scratch.read_file(log);
  size_t at = text.find("]: listening on");
  ASSERT_NE(at, std::string::npos) << text;
  size_t open = text.rfind('[', at);
  pid_t pid = static_cast<pid_t>(std::stol(text.substr(open + 1, at - open - 1)));
  ASSERT_EQ(kill(pid, SIGINT), 0);
  for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i) g_usleep(10 * 1000);
  EXPECT_NE(kill(pid, 0), 0) << "still running";
  struct stat st;
  EXPECT_NE(lstat(socket.c_str(), &st), 0) << "socket left behind";
}

}  // namespace
