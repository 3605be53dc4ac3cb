// Editing of a set's lists, always against the certificate inventory, and
// the moves of records in and out of the registry.
#include <cstring>

#include "common/export.h"
#include "common/report.h"
#include "registry/registry.h"
#include "set/set.h"

namespace rr {

namespace {

// True when every entry of |list| is a key of |table|; a missing table knows
// no id, so only a list without entries passes.
bool all_known(GHashTable *table, char *const *list) {
  for (char *const *p = list; *p != nullptr; ++p)
    if (table == nullptr || !g_hash_table_contains(table, *p)) return false;
  return true;
}

}  // namespace

void set_unique_list(cert_set *set, const ListKindInfo &kind,
                     char *const *list) {
  const std::size_t length = list_length(list);
  char **unique = g_new(char *, length + 1);
  std::size_t count = 0;
  if (length < kHashThreshold) {
    // Few entries: the copies made so far are the entries seen.
    for (std::size_t i = 0; i < length; ++i) {
      bool seen = false;
      for (std::size_t j = 0; j < count && !seen; ++j)
        seen = std::strcmp(unique[j], list[i]) == 0;
      if (!seen) unique[count++] = g_strdup(list[i]);
    }
  } else {
    // The hash set borrows the entries of |list| and owns nothing.
    HashTablePtr seen(g_hash_table_new(g_str_hash, g_str_equal));
    for (std::size_t i = 0; i < length; ++i)
      if (g_hash_table_add(seen.get(), list[i]))
        unique[count++] = g_strdup(list[i]);
  }
  unique[count] = nullptr;
  // Only now may the old list go: |list| may have been that very list.
  char **&target = list_of(set, kind);
  g_strfreev(target);
  target = unique;
}

int insert_list(cert_set *set, const ListKindInfo &kind, char *const *list) {
  if (set == nullptr) return 1;
  if (list == nullptr) {
    g_clear_pointer(&list_of(set, kind), g_strfreev);
    return 0;
  }
  if (!all_known(id_table_of(kind), list)) return 1;
  set_unique_list(set, kind, list);
  return 0;
}

}  // namespace rr

RR_EXPORT int cert_set_insert_cert(cert_set *set, char **list) {
  return rr::insert_list(set, rr::list_kind(rr::ListKind::kCert), list);
}

RR_EXPORT int cert_set_insert_ca(cert_set *set, char **list) {
  return rr::insert_list(set, rr::list_kind(rr::ListKind::kCa), list);
}

RR_EXPORT int cert_set_insert_trusted(cert_set *set, char **list) {
  return rr::insert_list(set, rr::list_kind(rr::ListKind::kTrusted), list);
}

RR_EXPORT void cert_set_replace_set(cert_set *old_set, cert_set *new_set) {
  if (old_set == nullptr) return;
  GHashTable *&table = rr::registry.set_table;
  if (table != nullptr && old_set->name != nullptr) {
    // Asked to put back the record that is registered under that very name:
    // removing it first would free it, so the registry stays as it is.
    if (new_set != nullptr && g_hash_table_lookup(table, old_set->name) == new_set)
      return;
    g_hash_table_remove(table, old_set->name);
  }
  if (new_set == nullptr || new_set->name == nullptr) return;
  if (table == nullptr) {
    // Before a start there is no registry yet; the record still needs an
    // owner that frees it, so it becomes the first one.
    table = rr::new_set_table();
  }
  // Already registered under its own name: nothing to do, and replacing the
  // entry would free the record.
  if (g_hash_table_lookup(table, new_set->name) == new_set) return;
  // The key is the record's own name; replace keeps it in step with the
  // value even where the name was taken.
  g_hash_table_replace(table, new_set->name, new_set);
}

RR_EXPORT cert_set *cert_set_remove_set(const char *name) {
  if (name == nullptr) return nullptr;
  cert_set *set = cert_set_lookup(name);
  if (set == nullptr) {
    rr::report(rr::kCodeArgument, "Failed to lookup certificate set: '%s'", name);
    return nullptr;
  }
  // Taken out without being freed: the caller owns the record from now on.
  g_hash_table_steal(rr::registry.set_table, set->name);
  for (const auto &kind : rr::kListKinds) rr::insert_list(set, kind, nullptr);
  return set;
}
