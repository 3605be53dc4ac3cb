// Commits on the real stand-ins: a client delivers its switches through a
// running certificate service (with the plain and the main-loop send), a
// server switches directly, and a client whose service is gone fails cleanly
// without touching the configuration.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cert_set.h"
#include "log_capture.h"
#include "platform/certutil.h"
#include "scratch.h"

namespace {

constexpr const char *kWebPath = "event/client/http/0";

const char kProperties[] =
    "[c1]\ntype=cert\n\n[c2]\ntype=cert\n\n[a1]\ntype=ca\n\n[a2]\ntype=ca\n\n"
    "[t1]\ntype=trusted\n";

const char kSets[] =
    "# sets of this device\n"
    "[web]\n"
    "path=event/client/http/0\n"
    "cert=c1;\n"
    "ca=a1;\n"
    "uid=0\n";

// The switch log without its time stamps.
std::vector<std::string> switches(const rr_test::ScratchPrefix &scratch) {
  std::vector<std::string> out;
  for (const std::string &line : scratch.switch_log_lines())
    out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

class CommitServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.write_properties(kProperties);
    scratch_.write_cert_sets(kSets);
    scratch_.make_set_dir(kWebPath);
    cert_util_error_clear();
  }
  void TearDown() override {
    cert_set_destroy();
    cert_util_error_clear();
  }

  // Swaps c1 for c2 and a1 for a2 in "web" and commits the change.
  int commit_swap(int *status) {
    cert_set *web = cert_set_lookup("web");
    EXPECT_NE(web, nullptr);
    if (web == nullptr) return -1;
    cert_set *before = cert_set_copy_set(web);
    char *cert[] = {const_cast<char *>("c2"), nullptr};
    char *ca[] = {const_cast<char *>("a2"), nullptr};
    EXPECT_EQ(cert_set_insert_cert(web, cert), 0);
    EXPECT_EQ(cert_set_insert_ca(web, ca), 0);
    int rc = cert_set_write(before, web, status);
    cert_set_destroy_set(before);
    return rc;
  }

  void expect_swap_applied() {
    EXPECT_EQ(switches(scratch_),
              (std::vector<std::string>{
                  "off id=\"c1\" set=\"event/client/http/0\" ok",
                  "off id=\"a1\" set=\"event/client/http/0\" ok",
                  "on id=\"c2\" set=\"event/client/http/0\" ok",
                  "on id=\"a2\" set=\"event/client/http/0\" ok"}));
    EXPECT_EQ(scratch_.enabled_ids(kWebPath), (std::vector<std::string>{"a2", "c2"}));
    const std::string conf = scratch_.read_file(scratch_.cert_set_conf());
    EXPECT_EQ(conf.rfind("# sets of this device\n", 0), 0u) << conf;
    EXPECT_NE(conf.find("cert=c2;\nca=a2;\n"), std::string::npos) << conf;
    struct stat st;
    ASSERT_EQ(stat(scratch_.cert_set_conf().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
  }

  rr_test::ScratchPrefix scratch_;
};

TEST_F(CommitServiceTest, ClientCommitsThroughTheService) {
  rr_test::ServiceProcess service(scratch_);
  ASSERT_TRUE(service.start()) << service.log();
  ASSERT_EQ(cert_set_init(0), 0) << cert_util_error_msg();
  int status = 0;
  EXPECT_EQ(commit_swap(&status), 0) << service.log();
  EXPECT_EQ(status, 1);
  expect_swap_applied();

  // A commit with nothing to switch sends nothing but still rewrites.
  const size_t lines = scratch_.switch_log_lines().size();
  EXPECT_EQ(cert_set_write(nullptr, nullptr, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(scratch_.switch_log_lines().size(), lines);

  // The change survives a restart.
  cert_set_destroy();
  ASSERT_EQ(cert_set_init(0), 0);
  char **cert = cert_set_get_cert(cert_set_lookup("web"));
  ASSERT_NE(cert, nullptr);
  EXPECT_STREQ(cert[0], "c2");
  EXPECT_EQ(cert[1], nullptr);
  g_strfreev(cert);
  EXPECT_EQ(service.stop(), 0) << service.log();
}

// The main-loop send keeps serving the caller's main context while it waits.
TEST_F(CommitServiceTest, MainLoopClientKeepsItsContextServed) {
  rr_test::ServiceProcess service(scratch_);
  ASSERT_TRUE(service.start()) << service.log();
  ASSERT_EQ(cert_set_init(1), 0) << cert_util_error_msg();
  int dispatched = 0;
  guint source = g_idle_add(
      [](gpointer data) -> gboolean {
        ++*static_cast<int *>(data);
        return G_SOURCE_REMOVE;
      },
      &dispatched);
  int status = 0;
  EXPECT_EQ(commit_swap(&status), 0) << service.log();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(dispatched, 1);
  if (dispatched == 0) g_source_remove(source);
  expect_swap_applied();
  EXPECT_EQ(service.stop(), 0) << service.log();
}

TEST_F(CommitServiceTest, ServerSwitchesWithoutTheService) {
  ASSERT_EQ(cert_set_init_server(0), 0) << cert_util_error_msg();
  int status = 7;
  EXPECT_EQ(commit_swap(&status), 0);
  EXPECT_EQ(status, 0);
  expect_swap_applied();
}

// With the service gone the client's commit fails before anything is saved:
// result 1, status 0, the file as it was, nothing switched.
TEST_F(CommitServiceTest, ClientWithoutServiceFailsCleanly) {
  rr_test::ScopedEnv timeout("CERT_SERVICE_TIMEOUT_MS", "2000");
  {
    rr_test::ServiceProcess service(scratch_);
    ASSERT_TRUE(service.start()) << service.log();
    EXPECT_EQ(service.stop(), 0) << service.log();
  }
  ASSERT_EQ(cert_set_init(0), 0) << cert_util_error_msg();
  const std::string before = scratch_.read_file(scratch_.cert_set_conf());
  LogCapture log;
  int status = 7;
  EXPECT_EQ(commit_swap(&status), 1);
  EXPECT_EQ(status, 0);
  ASSERT_FALSE(log.messages().empty());
  EXPECT_EQ(log.messages().back(), "Error configuring certs");
  EXPECT_STREQ(cert_util_error_msg(), "Error configuring certs");
  EXPECT_EQ(scratch_.read_file(scratch_.cert_set_conf()), before);
  EXPECT_TRUE(scratch_.switch_log_lines().empty());
  EXPECT_TRUE(scratch_.enabled_ids(kWebPath).empty());
}

}  // namespace
