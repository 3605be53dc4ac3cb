// Helpers shared by the commit test programs: records built from plain
// vectors, and reading back what a commit wrote.
#ifndef RIRAREDARI_TESTS_TEST_COMMIT_COMMON_H
#define RIRAREDARI_TESTS_TEST_COMMIT_COMMON_H

#include <glib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "cert_set.h"
#include "common/glib_ptr.h"
#include "fake_platform.h"
#include "fixture.h"

namespace commit_test {

// The registry fixture with system ids that let the rewrite hand the file to
// its owner whoever runs the test: the service user and the certificate group
// are the test's own uid and gid (root as root).
class CommitFixture : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    auto &s = fake::state();
    s.uid_root = 0;
    s.uid_wsd = getuid();
    s.gid_cert = getgid();
  }
};

// A list as the test writes it: std::nullopt for a NULL list.
using Ids = std::optional<std::vector<std::string>>;

inline char **make_list(const Ids &ids) {
  if (!ids) return nullptr;
  char **list = g_new0(char *, ids->size() + 1);
  for (size_t i = 0; i < ids->size(); ++i) list[i] = g_strdup((*ids)[i].c_str());
  return list;
}

// An unregistered record owned by the test.
inline rr::CertSetPtr make_set(const char *name, const char *path, const Ids &cert,
                               const Ids &ca, const Ids &trusted, uid_t uid = 0) {
  cert_set *set = g_new0(cert_set, 1);
  set->name = g_strdup(name);
  set->path = g_strdup(path);
  set->cert = make_list(cert);
  set->ca = make_list(ca);
  set->trusted = make_list(trusted);
  set->uid = uid;
  return rr::CertSetPtr(set);
}

// Replaces a list of a registered record, as an edit through the library
// would, without going through the inventory checks.
inline void set_list(char **&field, const Ids &ids) {
  g_strfreev(field);
  field = make_list(ids);
}

// Commits the registered set "web" with its cert list changed to {c2}, the
// edit most commit tests make; returns what cert_set_write returned.
inline int commit_web_with_cert_c2(int *status) {
  cert_set *web = cert_set_lookup("web");
  rr::CertSetPtr before(cert_set_copy_set(web));
  set_list(web->cert, std::vector<std::string>{"c2"});
  return cert_set_write(before.get(), web, status);
}

// The groups of a cert-set configuration text, each with its keys in file
// order (comments and blank lines left out).
struct Group {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;
};

inline std::vector<Group> parse_groups(const std::string &text) {
  std::vector<Group> groups;
  gchar **lines = g_strsplit(text.c_str(), "\n", -1);
  for (gchar **l = lines; *l; ++l) {
    std::string line = *l;
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      groups.push_back({line.substr(1, line.size() - 2), {}});
    } else if (!groups.empty()) {
      size_t eq = line.find('=');
      groups.back().keys.emplace_back(line.substr(0, eq),
                                      eq == std::string::npos ? "" : line.substr(eq + 1));
    }
  }
  g_strfreev(lines);
  return groups;
}

}  // namespace commit_test

#endif
