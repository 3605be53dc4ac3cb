// Operations on one set record: copies, getters and the comparison of two
// states of a set. None of them touches the registry.
#include <cstring>

#include "common/export.h"
#include "common/report.h"
#include "registry/registry.h"
#include "set/set.h"

namespace {

// The one getter behind cert_set_get_cert/_ca/_trusted: a copy the caller
// frees with g_strfreev, NULL for a NULL list or record.
char **copy_list(const cert_set *set, rr::ListKind kind) {
  if (set == nullptr) return nullptr;
  return g_strdupv(rr::list_of(set, rr::list_kind(kind)));
}

}  // namespace

RR_EXPORT cert_set *cert_set_copy_set(const cert_set *set) {
  if (set == nullptr) return nullptr;
  cert_set *copy = g_new0(cert_set, 1);
  copy->uid = set->uid;
  copy->name = g_strdup(set->name);
  copy->path = g_strdup(set->path);
  for (const auto &kind : rr::kListKinds)
    rr::list_of(copy, kind) = g_strdupv(rr::list_of(set, kind));
  return copy;
}

RR_EXPORT void cert_set_destroy_set(cert_set *set) { rr::free_cert_set(set); }

RR_EXPORT char **cert_set_get_cert(const cert_set *set) {
  return copy_list(set, rr::ListKind::kCert);
}

RR_EXPORT char **cert_set_get_ca(const cert_set *set) {
  return copy_list(set, rr::ListKind::kCa);
}

RR_EXPORT char **cert_set_get_trusted(const cert_set *set) {
  return copy_list(set, rr::ListKind::kTrusted);
}

RR_EXPORT const char *cert_set_get_path(const cert_set *set) {
  return set ? set->path : nullptr;
}

RR_EXPORT unsigned cert_set_get_uid(const cert_set *set) {
  return set ? set->uid : 0;
}

RR_EXPORT char *cert_set_get_function(const cert_set *set) {
  if (set == nullptr) return nullptr;
  // A record without a path has no function either; say so like for a path
  // that is not function/actor/service/index.
  if (set->path == nullptr) {
    rr::report(rr::kCodeFailure, "Bad path '%s'", "(null)");
    return nullptr;
  }
  rr::StrvPtr pieces(g_strsplit(set->path, "/", 2));
  if (pieces.get()[0] == nullptr || pieces.get()[1] == nullptr) {
    rr::report(rr::kCodeFailure, "Bad path '%s'", set->path);
    return nullptr;
  }
  return g_strdup(pieces.get()[0]);
}

RR_EXPORT int cert_set_find_string_in_arr(char **list, const char *s) {
  // One lookup: a scan is the cheapest way, whatever the length.
  if (list == nullptr || s == nullptr) return 0;
  for (char **p = list; *p != nullptr; ++p)
    if (std::strcmp(*p, s) == 0) return 1;
  return 0;
}

RR_EXPORT int cert_set_cmp_sets(const cert_set *a, const cert_set *b) {
  if (a == nullptr) return b != nullptr ? 1 : 0;
  if (b == nullptr) return 1;
  for (const auto &kind : rr::kListKinds) {
    char **x = rr::list_of(a, kind);
    char **y = rr::list_of(b, kind);
    if (x == nullptr && y == nullptr) continue;
    // A NULL list and an empty list are different states.
    if (x == nullptr || y == nullptr) return 1;
    if (rr::list_not_contained(x, y)) return 1;
  }
  return 0;
}
