// A process killed in the middle of its commits leaves the configuration
// whole: either the text before a rewrite or the text after it, never a
// partial file, and nothing that keeps a later start or commit from working:
// at most the temporary file of the rewrite that was cut off, which the next
// commit removes.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>

#include "cert_set.h"
#include "fake_platform.h"
#include "fixture.h"
#include "platform/certutil.h"
#include "test_commit_common.h"

namespace {

constexpr int kSets = 3000;

std::string many_sets() {
  std::string text = "# cert sets of the device\n";
  for (int i = 0; i < kSets; ++i) {
    text += "[set" + std::to_string(i) + "]\npath=event/server/s" + std::to_string(i) +
            "/0\ncert=c1;c2;\nca=a1;a2;a3;\ntrusted=t1;\nuid=" + std::to_string(1000 + i) +
            "\n\n";
  }
  return text + "[toggle]\npath=event/client/http/0\ncert=c1;\n";
}

// Commits changes of "toggle" until killed.
[[noreturn]] void commit_forever() {
  for (int n = 0;; ++n) {
    cert_set *set = cert_set_lookup("toggle");
    cert_set *before = cert_set_copy_set(set);
    g_strfreev(set->cert);
    set->cert = g_strsplit(n % 2 ? "c1" : "c2", ",", -1);
    int status = 0;
    if (cert_set_write(before, set, &status) != 0) _exit(3);
    cert_set_destroy_set(before);
  }
}

class CrashTest : public commit_test::CommitFixture {
 protected:
  std::set<std::string> dir_entries() const {
    std::set<std::string> names;
    if (GDir *dir = g_dir_open(dir_.c_str(), 0, nullptr)) {
      while (const char *n = g_dir_read_name(dir)) names.insert(n);
      g_dir_close(dir);
    }
    return names;
  }
};

TEST_F(CrashTest, KilledDuringCommitsLeavesAWholeFile) {
  start_with(many_sets(), 1);
  const std::set<std::string> clean = dir_entries();
  std::set<std::string> with_temporary = clean;
  rr::CharPtr conf_name(g_path_get_basename(fake::state().cert_set_conf.c_str()));
  with_temporary.insert(std::string(conf_name.get()) + ".tmp");
  std::mt19937 rng(7);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) commit_forever();
    g_usleep(2000 + rng() % 40000);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the committing process stopped on its own";

    // The file is complete: every set with every key, the toggled one in
    // one of its two states.
    GKeyFile *kf = g_key_file_new();
    GError *error = nullptr;
    ASSERT_TRUE(g_key_file_load_from_file(kf, fake::state().cert_set_conf.c_str(),
                                          G_KEY_FILE_NONE, &error))
        << error->message;
    gsize groups = 0;
    g_strfreev(g_key_file_get_groups(kf, &groups));
    EXPECT_EQ(groups, static_cast<gsize>(kSets + 1));
    EXPECT_EQ(g_key_file_get_integer(kf, "set2999", "uid", nullptr), 1000 + 2999);
    char *cert = g_key_file_get_value(kf, "toggle", "cert", nullptr);
    ASSERT_NE(cert, nullptr);
    EXPECT_TRUE(g_str_equal(cert, "c1;") || g_str_equal(cert, "c2;")) << cert;
    g_free(cert);
    g_key_file_free(kf);

    const auto left = dir_entries();
    EXPECT_TRUE(left == clean || left == with_temporary) << testing::PrintToString(left);

    // A new start and a commit work, whatever the killed process left.
    cert_set_destroy();
    ASSERT_EQ(cert_set_init_server(1000), 0)
        << (cert_util_error_msg() ? cert_util_error_msg() : "");
    ASSERT_EQ(cert_set_size(), static_cast<unsigned>(kSets + 1));
    int status = 0;
    ASSERT_EQ(cert_set_write(nullptr, nullptr, &status), 0);
    EXPECT_EQ(dir_entries(), clean);
  }
}

}  // namespace
