/*
 * Gives each test that uses the fixture a scratch directory and points the fake platform's paths
 * into it, so configuration is read from real files. SetUp and TearDown both call cert_set_destroy
 * before resetting the fake, while the old paths are still set. start_with writes both
 * configuration files before it starts the library in client or server mode. The free helpers
 * carry text and string lists between GLib and std types.
 */
#include "fixture.h"

#include <glib.h>
#include <glib/gstdio.h>

#include "../../platform/glibutils/id_encoding.h"
#include "../common/remove_tree.h"
#include "platform/certutil.h"

void RegistryTest::SetUp() {
  cert_set_destroy();
  fake::reset();
  char *dir = g_dir_make_tmp("rr-unit-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  dir_ = dir;
  g_free(dir);
  auto &s = fake::state();
  s.cert_set_conf = dir_ + "/cert_set.conf";
  s.properties_conf = dir_ + "/cert_properties.conf";
  s.root_path = dir_ + "/root/";
  g_mkdir_with_parents(s.root_path.c_str(), 0755);
}

void RegistryTest::TearDown() {
  cert_set_destroy();
  fake::reset();
  // dir_ stays empty if SetUp could not create the directory, and then there is nothing to remove.
  if (!dir_.empty()) rr_test::remove_tree(dir_);
}

void RegistryTest::write_properties(
    std::initializer_list<std::pair<std::string, std::string>> ids) {
  std::string text;
  for (const auto &[id, type] : ids) {
    // Calls the encoder directly, so ids listed in encode_refuse can still be written here.
    char *group = rr_platform::id_encode(id.c_str());
    text += "[" + std::string(group) + "]\ntype=" + type + "\n\n";
    g_free(group);
  }
  write_file(fake::state().properties_conf, text);
}

void RegistryTest::write_cert_sets(const std::string &text) {
  write_file(fake::state().cert_set_conf, text);
}

void RegistryTest::start_with(const std::string &cert_sets, int server_mode) {
  write_properties({{"c1", "cert"}, {"c2", "cert"}, {"a1", "ca"}, {"a2", "ca"},
                    {"a3", "ca"}, {"t1", "trusted"}, {"t2", "trusted"}});
  write_cert_sets(cert_sets);
  int rc = server_mode ? cert_set_init_server(1000) : cert_set_init(0);
  ASSERT_EQ(rc, 0) << "start failed: "
                   << (cert_util_error_msg() ? cert_util_error_msg() : "");
}

std::string RegistryTest::read_cert_sets() const {
  return read_file(fake::state().cert_set_conf);
}

std::string read_file(const std::string &path) {
  gchar *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) return {};
  std::string out(text, len);
  g_free(text);
  return out;
}

// A fatal assertion ends only this function; the calling test carries on.
void write_file(const std::string &path, const std::string &text) {
  ASSERT_TRUE(g_file_set_contents(path.c_str(), text.data(),
                                  static_cast<gssize>(text.size()), nullptr));
}

List::List(std::initializer_list<const char *> items) {
  // The extra zeroed slot is the terminator that g_strfreev and as_vector stop at.
  v_ = g_new0(char *, items.size() + 1);
  size_t i = 0;
  for (const char *s : items) v_[i++] = g_strdup(s);
}

List::~List() { g_strfreev(v_); }

std::vector<std::string> as_vector(char *const *list) {
  // The marker keeps a null list distinct from an empty one in comparisons.
  if (list == nullptr) return {"<NULL>"};
  std::vector<std::string> out;
  for (char *const *p = list; *p; ++p) out.emplace_back(*p);
  return out;
}

std::vector<std::string> take_vector(char **list) {
  auto out = as_vector(list);
  g_strfreev(list);
  return out;
}
