// Teardown of a set: refused outside the server, and in the server the
// directory, the certificates, the registry entry and the file entry all go,
// even when the rewrite of the configuration fails.
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "log_capture.h"
#include "platform/certutil.h"

namespace {

// Runs cert_set_exit_flexible_set against the fake platform and checks each trace a set leaves:
// the caller's pointer, the registry, the directory, the switch operations, the configuration file
// and the recorded error. Teardown::start loads kSets and creates the directory of "gone"; the
// tests then compare fake::state(), the real file system and the rewritten file with what should
// be left. "kept" is there to show that a neighbour survives. The tests that loop over cases share
// one fixture, so each round has to stop the registry and clear the recorded state itself.
constexpr const char kSets[] =
    "# sets of the device\n"
    "[gone]\npath=event/client/http/0\ncert=c1\nca=a1;a2\ntrusted=t1\nuid=1000\n"
    "[kept]\npath=web/server/https/0\ncert=c2\nuid=1000\n";

// The group names of the cert-set configuration as it is on disk, sorted.
std::vector<std::string> groups_on_disk() {
  // A file that cannot be loaded gives an empty list, just like a file without groups, so a
  // comparison with expected names fails instead of crashing.
  GKeyFile *kf = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_file(kf, fake::state().cert_set_conf.c_str(), G_KEY_FILE_NONE,
                                nullptr)) {
    gchar **groups = g_key_file_get_groups(kf, nullptr);
    out = as_vector(groups);
    g_strfreev(groups);
  }
  g_key_file_free(kf);
  // GLib returns groups in file order; sorting keeps the comparisons independent of where the
  // rewrite puts a group.
  std::sort(out.begin(), out.end());
  return out;
}

bool is_dir(const std::string &path) { return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR); }

class Teardown : public RegistryTest {
 protected:
  // Starts with kSets and gives the set "gone" a directory with content.
  void start(int server_mode) {
    // The rewritten file goes to the caller's own group, which an ordinary
    // user may hand it to as well.
    fake::state().gid_cert = getegid();
    start_with(kSets, server_mode);
    // A failed ASSERT returns from start() only, and the calling test carries on.
    ASSERT_EQ(g_mkdir_with_parents(set_dir().c_str(), 0750), 0);
    // With a file inside, a plain rmdir of the directory would fail, so teardown has to remove the
    // content too.
    write_file(set_dir() + "/c1", "enabled\n");
  }
  // The parts are joined without a separator, so root_path must end in a slash. The rest equals
  // the path of [gone] in kSets.
  std::string set_dir() const { return fake::state().root_path + "event/client/http/0"; }

  // The certificates of "gone", each switched off for its path.
  static std::vector<fake::Op> switched_off() {
    // Compared as a vector, so order counts: cert first, then the CAs in list order, then trusted.
    // For [gone] that is c1, a1, a2, t1, four operations in all.
    return {{"c1", 0, "event/client/http/0"},
            {"a1", 0, "event/client/http/0"},
            {"a2", 0, "event/client/http/0"},
            {"t1", 0, "event/client/http/0"}};
  }
};

// ---- refusals --------------------------------------------------------------

struct RefusalCase {
  const char *label;
  int server_mode;  // -1: not started
  // Selects what the call receives: the address of a pointer to the registered set, the address of
  // a pointer holding NULL, or NULL in place of the address.
  enum { kRegistered, kPointerToNull, kNullAddress } argument;
};

TEST_F(Teardown, RefusedWithoutASetOrOutsideTheServer) {
  const std::vector<RefusalCase> cases = {
      {"client mode", 0, RefusalCase::kRegistered},
      {"pointer to NULL", 1, RefusalCase::kPointerToNull},
      {"NULL address", 1, RefusalCase::kNullAddress},
      {"client mode, pointer to NULL", 0, RefusalCase::kPointerToNull},
      {"stopped, pointer to NULL", -1, RefusalCase::kPointerToNull},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // The stopped case skips this, so its lookup gives NULL and the configuration is the one left
    // by the round before.
    if (c.server_mode >= 0) start(c.server_mode);
    const std::string conf_before = read_cert_sets();
    cert_set *registered = cert_set_lookup("gone");
    cert_set *set = c.argument == RefusalCase::kRegistered ? registered : nullptr;
    // A successful teardown sets the caller's pointer to NULL; a refused one must leave it as it
    // was, which this copy lets the test check.
    cert_set *const before = set;

    LogCapture log;
    EXPECT_EQ(cert_set_exit_flexible_set(c.argument == RefusalCase::kNullAddress ? nullptr
                                                                                 : &set),
              1);
    EXPECT_EQ(set, before);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Cannot destroy cert set"});
    EXPECT_TRUE(log.all_plain_warnings());
    EXPECT_EQ(fake::state().error_code, 13);
    EXPECT_EQ(fake::state().error_msg, "Cannot destroy cert set");
    // Nothing changed: no directory removed, no certificate touched, no
    // request, the set still registered, the file as it was.
    EXPECT_TRUE(fake::state().dirs_removed.empty());
    EXPECT_TRUE(fake::state().switched.empty());
    EXPECT_EQ(fake::state().msg_init_calls, 0);
    EXPECT_EQ(cert_set_lookup("gone"), registered);
    EXPECT_EQ(read_cert_sets(), conf_before);
    if (c.server_mode >= 0) {
      EXPECT_TRUE(is_dir(set_dir()));
    }

    // The next round starts the registry again within the same test. The error must go as well, or
    // the leftover code 13 would satisfy the next round's check even if nothing was recorded.
    cert_set_destroy();
    cert_util_error_clear();
  }
}

// ---- server mode -------------------------------------------------------------

TEST_F(Teardown, ServerRemovesDirectoryCertificatesEntryAndGroup) {
  start(1);
  // Held to compare addresses later: the surviving set must still be the same record, so pointers
  // that callers have to it stay valid.
  cert_set *kept = cert_set_lookup("kept");
  cert_set *set = cert_set_lookup("gone");
  ASSERT_NE(set, nullptr);

  LogCapture log;
  EXPECT_EQ(cert_set_exit_flexible_set(&set), 0);
  EXPECT_EQ(set, nullptr);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(fake::state().error_code, 0);

  EXPECT_EQ(cert_set_lookup("gone"), nullptr);
  EXPECT_EQ(cert_set_lookup("kept"), kept);
  EXPECT_EQ(cert_set_size(), 1u);
  EXPECT_EQ(fake::state().dirs_removed, std::vector<std::string>{"event/client/http/0"});
  EXPECT_FALSE(is_dir(set_dir()));
  // Only the last path component goes; the parent, which other sets could share, stays.
  EXPECT_TRUE(is_dir(fake::state().root_path + "event/client/http"));
  EXPECT_EQ(fake::state().switched, switched_off());
  EXPECT_TRUE(fake::state().sent.empty());
  EXPECT_EQ(groups_on_disk(), std::vector<std::string>{"kept"});
  // The comment line above the groups must survive the rewrite.
  EXPECT_NE(read_cert_sets().find("# sets of the device"), std::string::npos);
}

TEST_F(Teardown, NewlyCreatedSetCanBeTornDown) {
  start(1);
  cert_set *set = cert_set_init_set("fresh", "event", "client", "smtp");
  ASSERT_NE(set, nullptr);
  int status = -1;
  ASSERT_EQ(cert_set_write(nullptr, set, &status), 0);
  ASSERT_EQ(groups_on_disk(), (std::vector<std::string>{"fresh", "gone", "kept"}));
  // Drops what was recorded up to here, so that the loop below sees the operations of the teardown
  // alone.
  fake::state().switched.clear();

  EXPECT_EQ(cert_set_exit_flexible_set(&set), 0);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(cert_set_lookup("fresh"), nullptr);
  EXPECT_FALSE(is_dir(fake::state().root_path + "event/client/smtp/0"));
  EXPECT_EQ(groups_on_disk(), (std::vector<std::string>{"gone", "kept"}));
  // Its CA list, every CA of the inventory, is switched off again.
  std::vector<std::string> off;
  for (const auto &op : fake::state().switched) {
    EXPECT_EQ(op.enable, 0);
    EXPECT_EQ(op.path, "event/client/smtp/0");
    off.push_back(op.id);
  }
  std::sort(off.begin(), off.end());
  EXPECT_EQ(off, (std::vector<std::string>{"a1", "a2", "a3"}));
}

TEST_F(Teardown, RecordWithoutPathWarnsAndIsStillCommitted) {
  start(1);
  cert_set *set = cert_set_lookup("gone");
  ASSERT_NE(set, nullptr);
  // Frees the path and sets it to NULL in the registered record itself, so the teardown meets a
  // record that has a name but no directory to derive.
  g_clear_pointer(&set->path, g_free);

  LogCapture log;
  EXPECT_EQ(cert_set_exit_flexible_set(&set), 0);
  EXPECT_EQ(set, nullptr);
  // Must stop the test when nothing was logged, since front() on an empty vector is undefined.
  ASSERT_FALSE(log.messages().empty());
  EXPECT_EQ(log.messages().front(),
            "Unexpected NULL field for path in cert set, continuing delete");
  EXPECT_TRUE(log.all_plain_warnings());
  // Logged only: no error recorded for it.
  EXPECT_NE(fake::state().error_msg,
            "Unexpected NULL field for path in cert set, continuing delete");
  // Without a path no directory can be chosen, so the one on disk stays while the registry entry
  // and the group still go.
  EXPECT_TRUE(fake::state().dirs_removed.empty());
  EXPECT_TRUE(is_dir(set_dir()));
  EXPECT_EQ(cert_set_lookup("gone"), nullptr);
  EXPECT_EQ(groups_on_disk(), std::vector<std::string>{"kept"});
}

struct FailedCommitCase {
  const char *label;
  // Runs after start(), so the set loads from an intact configuration and only the teardown meets
  // the fault.
  std::function<void()> fault;
  bool error_recorded;
};

TEST_F(Teardown, FailedRewriteStillEndsTheSet) {
  const std::vector<FailedCommitCase> cases = {
      {"mode cannot be set", [] { fake::state().set_mode_result = 1; }, false},
      {"configuration gone", [] { g_unlink(fake::state().cert_set_conf.c_str()); }, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    start(1);
    cert_set *set = cert_set_lookup("gone");
    ASSERT_NE(set, nullptr);
    c.fault();

    LogCapture log;
    // The result is 0 although the rewrite failed: by then the set is gone from memory and disk,
    // and the caller must not keep using the pointer.
    EXPECT_EQ(cert_set_exit_flexible_set(&set), 0);
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(cert_set_lookup("gone"), nullptr);
    EXPECT_NE(cert_set_lookup("kept"), nullptr);
    EXPECT_FALSE(is_dir(set_dir()));
    EXPECT_EQ(fake::state().switched, switched_off());
    if (c.error_recorded) {
      EXPECT_EQ(fake::state().error_code, 1);
      // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
      // rest of the message open.
      EXPECT_EQ(fake::state().error_msg.rfind("Failed to open file '", 0), 0u)
          << fake::state().error_msg;
    } else {
      EXPECT_EQ(fake::state().error_code, 0);
    }

    cert_set_destroy();
    cert_util_error_clear();
    // Without these resets the second case would also run with the failing mode change, and its
    // switch list would hold eight operations instead of four.
    fake::state().set_mode_result = 0;
    fake::state().switched.clear();
    fake::state().dirs_removed.clear();
  }
}

}  // namespace
