// Event-client CA propagation: the event client sets use every CA
// certificate of the inventory, so adding or removing a CA id updates the ca
// list of each of them and commits every set that changed on its own.
#include <cstring>

#include "cert_set.h"
#include "common/event_client.h"
#include "common/export.h"
#include "common/glib_ptr.h"
#include "common/report.h"
#include "policy/policy.h"
#include "registry/registry.h"

namespace rr {

void event_client_set_names(GPtrArray **names) {
  GHashTable *sets = registry.set_table;
  GPtrArray *out = g_ptr_array_sized_new(sets ? g_hash_table_size(sets) : 0);
  *names = out;
  if (sets == nullptr) return;
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init(&iter, sets);
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    const auto *set = static_cast<const cert_set *>(value);
    if (is_event_client_path(set->path))
      g_ptr_array_add(out, g_strdup(set->name));
  }
}

namespace {

// A new CA list: copies of ids, then one NULL element, so that its storage
// is a string list for cert_set_insert_ca. It owns its strings.
GPtrArray *new_ca_list(guint ids) {
  return g_ptr_array_new_full(ids + 1, g_free);
}

char **as_strv(GPtrArray *list) { return reinterpret_cast<char **>(list->pdata); }

// Walks the event client sets that exist now. |build| returns the new CA
// list of a set that has to change, or null for a set that stays as it is.
// A changed set is committed at once, against a copy of its state before the
// change; the walk stops at the first set whose change is refused or whose
// commit fails, leaving the sets before it changed and committed.
template <typename Build>
int update_event_client_sets(Build &&build) {
  GPtrArray *raw_names = nullptr;
  event_client_set_names(&raw_names);
  NameListPtr names(raw_names);
  for (guint i = 0; i < names->len; ++i) {
    const auto *name = static_cast<const char *>(g_ptr_array_index(names.get(), i));
    // Every name is a key of set_table, and a commit of a changed set keeps
    // the entries in place.
    cert_set *record = cert_set_lookup(name);
    if (record == nullptr) continue;
    PtrArrayPtr new_ca(build(static_cast<const cert_set *>(record)));
    if (!new_ca) continue;
    CertSetPtr old_set(cert_set_copy_set(record));
    if (cert_set_insert_ca(record, as_strv(new_ca.get())) != 0) {
      report(kCodeFailure, "Bad cert_set configuration");
      return 1;
    }
    int status = 0;
    // The commit reports its own failure.
    if (cert_set_write(old_set.get(), record, &status) != 0) return 1;
  }
  return 0;
}

}  // namespace

}  // namespace rr

RR_EXPORT int cert_set_use_all_ca_certs_add(const char *id) {
  if (id == nullptr) {
    rr::report(rr::kCodeArgument, "No certificate id received");
    return 1;
  }
  // Without a started registry there is no event client set to update.
  if (rr::registry.set_table == nullptr || rr::registry.ca_id_table == nullptr)
    return 0;
  // The caller's string may be an entry of a list that a commit below
  // replaces; work on a copy of our own.
  rr::CharPtr own_id(g_strdup(id));
  const char *ca_id = own_id.get();
  return rr::update_event_client_sets([ca_id](const cert_set *set) -> GPtrArray * {
    char **ca = set->ca;
    if (cert_set_find_string_in_arr(ca, ca_id)) return nullptr;
    guint n = ca ? g_strv_length(ca) : 0;
    GPtrArray *list = rr::new_ca_list(n + 1);
    for (guint k = 0; k < n; ++k) g_ptr_array_add(list, g_strdup(ca[k]));
    g_ptr_array_add(list, g_strdup(ca_id));
    g_ptr_array_add(list, nullptr);
    // The id becomes a known CA id (in memory only) so that the new list
    // passes the inventory check. An existing entry stays one entry.
    g_hash_table_insert(rr::registry.ca_id_table, g_strdup(ca_id), g_strdup(ca_id));
    return list;
  });
}

RR_EXPORT int cert_set_use_all_ca_certs_remove(const char *id) {
  if (id == nullptr) {
    rr::report(rr::kCodeArgument, "No certificate id received");
    return 1;
  }
  if (rr::registry.set_table == nullptr) return 0;
  rr::CharPtr own_id(g_strdup(id));
  const char *ca_id = own_id.get();
  // The id stays a known CA id: only the lists forget it.
  return rr::update_event_client_sets([ca_id](const cert_set *set) -> GPtrArray * {
    char **ca = set->ca;
    if (!cert_set_find_string_in_arr(ca, ca_id)) return nullptr;
    guint n = g_strv_length(ca);
    GPtrArray *list = rr::new_ca_list(n);
    for (guint k = 0; k < n; ++k)
      if (std::strcmp(ca[k], ca_id) != 0) g_ptr_array_add(list, g_strdup(ca[k]));
    g_ptr_array_add(list, nullptr);
    return list;
  });
}
