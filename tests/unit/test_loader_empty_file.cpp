// A key-file reader that refuses an empty file with "File is empty" (GLib
// versions other than ours do). This program puts its own
// g_key_file_load_from_file in front of GLib's: the library's objects are
// linked into it, so their calls land here.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "log_capture.h"
#include "platform/certutil.h"
#include "registry/registry.h"
#include "registry_helpers.h"

namespace {

// The error that the next load of |refused_path| gets instead of loading.
std::string refused_path;
GQuark refused_domain;
int refused_code;
std::string refused_message;

}  // namespace

extern "C" gboolean g_key_file_load_from_file(GKeyFile *key_file, const gchar *file,
                                              GKeyFileFlags flags, GError **error) {
  using Load = gboolean (*)(GKeyFile *, const gchar *, GKeyFileFlags, GError **);
  static Load real = reinterpret_cast<Load>(dlsym(RTLD_NEXT, "g_key_file_load_from_file"));
  if (!refused_path.empty() && refused_path == file) {
    g_set_error_literal(error, refused_domain, refused_code, refused_message.c_str());
    return FALSE;
  }
  return real(key_file, file, flags, error);
}

namespace {

struct Case {
  const char *name;
  bool properties;  // which file is refused: properties or cert-set configuration
  GQuark domain;
  int code;
  const char *message;
  int result;
  std::vector<std::string> logged;  // {P}/{C}: the paths
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::vector<Case> cases() {
  const GQuark kf = G_KEY_FILE_ERROR, file = G_FILE_ERROR;
  return {
      // An empty inventory: the sets still load.
      {"PropertiesEmpty", true, kf, G_KEY_FILE_ERROR_PARSE, "File is empty", 0, {}},
      // Only the code and the text count, not the domain.
      {"PropertiesEmptyOtherDomain", true, file, 1, "File is empty", 0, {}},
      {"PropertiesOtherParseError", true, kf, G_KEY_FILE_ERROR_PARSE, "File is empty.", 1,
       {"Failed to open file '{P}', 1 File is empty.", "Error while reading conf file"}},
      {"PropertiesEmptyOtherCode", true, kf, G_KEY_FILE_ERROR_NOT_FOUND, "File is empty", 1,
       {"Failed to open file '{P}', 2 File is empty", "Error while reading conf file"}},
      // The cert-set configuration has no allowance for an empty file.
      {"CertSetsEmpty", false, kf, G_KEY_FILE_ERROR_PARSE, "File is empty", 1,
       {"Failed to open file '{C}', 1 File is empty"}},
  };
}

using registry_helpers::expand_paths;

class EmptyFile : public RegistryTest, public ::testing::WithParamInterface<Case> {
 protected:
  void TearDown() override {
    refused_path.clear();
    RegistryTest::TearDown();
  }
};

TEST_P(EmptyFile, IsAnEmptyInventoryButNoCertSetConfiguration) {
  const Case &c = GetParam();
  write_properties({{"c1", "cert"}, {"a1", "ca"}});
  write_cert_sets("[s1]\npath=a/client/b/0\ncert=c1\n");
  refused_path = c.properties ? fake::state().properties_conf : fake::state().cert_set_conf;
  refused_domain = c.domain;
  refused_code = c.code;
  refused_message = c.message;

  LogCapture log;
  EXPECT_EQ(cert_set_init(0), c.result);
  std::vector<std::string> logged;
  for (const auto &text : c.logged) logged.push_back(expand_paths(text));
  EXPECT_EQ(log.messages(), logged);
  EXPECT_TRUE(log.all_plain_warnings());
  EXPECT_EQ(fake::state().error_records, c.logged.empty() ? 0 : 1);
  if (!c.logged.empty()) {
    EXPECT_STREQ(cert_util_error_msg(), logged.back().c_str());
  }

  const auto &r = rr::registry;
  if (c.properties && c.result == 0) {
    for (GHashTable *t : {r.cert_id_table, r.ca_id_table, r.trusted_id_table}) {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(g_hash_table_size(t), 0u);
    }
    EXPECT_EQ(take_vector(cert_set_names()), std::vector<std::string>{"s1"});
    EXPECT_EQ(as_vector(cert_set_lookup("s1")->cert), std::vector<std::string>{"c1"});
  } else if (c.properties) {
    EXPECT_EQ(r.cert_id_table, nullptr);
    EXPECT_EQ(r.set_table, nullptr);
  } else {
    EXPECT_EQ(cert_set_is_ca("a1"), 1);
    ASSERT_NE(r.set_table, nullptr);
    EXPECT_EQ(cert_set_size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Loader, EmptyFile, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
