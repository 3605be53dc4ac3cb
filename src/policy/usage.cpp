// Certificate usage query: whether a certificate is used by a set other than
// an event client set. The event client sets are left out whole, since their
// lists follow the CA inventory rather than a choice of their own.
#include "cert_set.h"
#include "common/export.h"
#include "common/glib_ptr.h"
#include "common/list_kinds.h"
#include "policy/policy.h"

RR_EXPORT int cert_set_is_in_use(const char *id) {
  // A NULL id names no certificate.
  if (id == nullptr) return 0;
  rr::StrvPtr names(cert_set_names());
  GPtrArray *raw_event_client_names = nullptr;
  rr::event_client_set_names(&raw_event_client_names);
  rr::NameListPtr event_client_names(raw_event_client_names);
  // Membership of a name among the event client sets, found in constant time;
  // the strings stay owned by the name list.
  rr::HashTablePtr event_clients(g_hash_table_new(g_str_hash, g_str_equal));
  for (guint i = 0; i < event_client_names->len; ++i)
    g_hash_table_add(event_clients.get(), g_ptr_array_index(event_client_names.get(), i));

  for (char **name = names.get(); *name != nullptr; ++name) {
    if (g_hash_table_contains(event_clients.get(), *name)) continue;
    const cert_set *set = cert_set_lookup(*name);
    if (set == nullptr) continue;
    for (const auto &kind : rr::kListKinds)
      if (cert_set_find_string_in_arr(rr::list_of(set, kind), id)) return 1;
  }
  return 0;
}
