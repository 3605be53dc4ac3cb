// The systemd unit of the certificate service, as installed: systemd accepts
// every line of it, its sandbox stays tight, and the sandbox still lets the
// service write every place it writes by default.
#include <glib.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/certutil.h"
#include "scratch.h"

namespace {

const std::string kUnitPath = std::string(RR_BINARY_DIR) + "/platform/certservice.service";

std::string read_unit() {
  char *data = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(kUnitPath.c_str(), &data, &length, nullptr)) return "";
  std::string text(data, length);
  g_free(data);
  return text;
}

// The values of every "Key=" line of the unit, in order.
std::vector<std::string> values_of(const std::string &unit, const std::string &key) {
  std::vector<std::string> values;
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size() + 1, key + "=") == 0) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

class CertServiceUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    unit_ = read_unit();
    ASSERT_FALSE(unit_.empty()) << "no unit at " << kUnitPath;
  }

  // The unit with ExecStart naming the built service, in the scratch tree:
  // systemd checks that the program exists.
  std::string runnable_copy() {
    std::string copy;
    std::istringstream in(unit_);
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, 10, "ExecStart=") == 0) line = "ExecStart=" + rr_test::binary_path("certservice") + " --foreground";
      copy += line + "\n";
    }
    scratch_.write_file("certservice.service", copy);
    return scratch_.at("certservice.service");
  }

  static bool have_systemd_analyze() {
    char *found = g_find_program_in_path("systemd-analyze");
    g_free(found);
    return found != nullptr;
  }

  rr_test::ScratchPrefix scratch_;
  std::string unit_;
};

TEST_F(CertServiceUnit, SystemdAcceptsEveryLine) {
  if (!have_systemd_analyze()) GTEST_SKIP() << "systemd-analyze is not installed";
  rr_test::RunResult r = rr_test::run_program({"systemd-analyze", "verify", runnable_copy()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // An unknown key or a bad value is only a warning to systemd.
  EXPECT_EQ(r.err, "");
}

TEST_F(CertServiceUnit, SandboxKeepsTheExposureLow) {
  if (!have_systemd_analyze()) GTEST_SKIP() << "systemd-analyze is not installed";
  // systemd rates a unit without any hardening at 96 of 100.
  rr_test::RunResult r = rr_test::run_program(
      {"systemd-analyze", "security", "--offline=true", "--threshold=30", runnable_copy()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_F(CertServiceUnit, SandboxLeavesTheServiceItsDefaultPlacesAndKeepsItInTheForeground) {
  // systemd watches the process it started: a service that detached would
  // count as gone and be restarted again and again.
  std::vector<std::string> exec = values_of(unit_, "ExecStart");
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_NE(exec[0].find(" --foreground"), std::string::npos) << exec[0];

  std::vector<std::string> writable;
  for (const std::string &value : values_of(unit_, "ReadWritePaths")) {
    std::istringstream words(value);
    for (std::string word; words >> word;) writable.push_back(word[0] == '-' ? word.substr(1) : word);
  }
  std::string root;
  {
    rr_test::ScopedEnv prefix("CERT_PREFIX", std::nullopt);
    root = cert_util_get_cert_root_path();
  }
  // The device defaults of the stand-in settings.
  const std::vector<std::string> places = {
      root, "/var/log/cert_switch.log", "/run/certservice.sock", "/run/certservice.sock.lock"};
  for (const std::string &place : places) {
    SCOPED_TRACE(place);
    bool covered = false;
    for (const std::string &dir : writable) {
      covered = covered || (place.compare(0, dir.size(), dir) == 0 &&
                            (place.size() == dir.size() || place[dir.size()] == '/'));
    }
    EXPECT_TRUE(covered) << "not writable under the unit's sandbox";
  }
}

}  // namespace
