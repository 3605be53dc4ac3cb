// Small helpers shared by the tests of the registry, the loader and the set
// records: lists that may be NULL, the keys of a table, and message texts
// that name the two configuration files.
#ifndef RIRAREDARI_TESTS_REGISTRY_HELPERS_H
#define RIRAREDARI_TESTS_REGISTRY_HELPERS_H

#include <glib.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_platform.h"

namespace registry_helpers {

// A list as a test writes it; nullopt stands for a NULL list.
using Ids = std::optional<std::vector<std::string>>;

inline Ids L(std::initializer_list<const char *> ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

// A new GLib string list holding |ids| (NULL for nullopt), for the record
// fields and the library's list arguments; free with g_strfreev.
inline char **make_list(const Ids &ids) {
  if (!ids) return nullptr;
  char **out = g_new0(char *, ids->size() + 1);
  for (size_t i = 0; i < ids->size(); ++i) out[i] = g_strdup((*ids)[i].c_str());
  return out;
}

// What as_vector() (fixture.h) gives for a list holding |ids|.
inline std::vector<std::string> expect_of(const Ids &ids) {
  return ids ? *ids : std::vector<std::string>{"<NULL>"};
}

// The keys of |table|, sorted; {"<absent>"} for a NULL table.
inline std::vector<std::string> sorted_keys(GHashTable *table) {
  if (table == nullptr) return {"<absent>"};
  std::vector<std::string> out;
  GHashTableIter iter;
  gpointer key;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, nullptr))
    out.emplace_back(static_cast<const char *>(key));
  std::sort(out.begin(), out.end());
  return out;
}

// |text| with {P} replaced by the properties path and {C} by the cert-set
// path of the fake platform.
inline std::string expand_paths(std::string text) {
  for (auto [mark, value] : {std::pair{std::string("{P}"), fake::state().properties_conf},
                             std::pair{std::string("{C}"), fake::state().cert_set_conf}}) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;)
      text.replace(at, mark.size(), value);
  }
  return text;
}

}  // namespace registry_helpers

#endif
