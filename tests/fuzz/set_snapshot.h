// The registered sets as plain values, read through the public interface,
// for comparing the registry before and after a rewrite, a crash or a
// concurrent update.
#ifndef RIRAREDARI_TESTS_FUZZ_SET_SNAPSHOT_H
#define RIRAREDARI_TESTS_FUZZ_SET_SNAPSHOT_H

#include <glib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cert_set.h"

namespace rr_fuzz {

using MaybeList = std::optional<std::vector<std::string>>;

struct SetState {
  std::string path;
  unsigned uid = 0;
  MaybeList cert, ca, trusted;
  bool operator==(const SetState &) const = default;
};

using Snapshot = std::map<std::string, SetState>;

inline MaybeList list_state(char **list) {
  if (list == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (char **p = list; *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

// Every registered set, read through the public interface.
inline Snapshot snapshot() {
  Snapshot out;
  char **names = cert_set_names();
  for (char **n = names; n != nullptr && *n != nullptr; ++n) {
    const cert_set *set = cert_set_lookup(*n);
    if (set == nullptr) continue;
    SetState s;
    s.path = set->path != nullptr ? set->path : "";
    s.uid = set->uid;
    s.cert = list_state(set->cert);
    s.ca = list_state(set->ca);
    s.trusted = list_state(set->trusted);
    out.emplace(*n, std::move(s));
  }
  g_strfreev(names);
  return out;
}

}  // namespace rr_fuzz

#endif
