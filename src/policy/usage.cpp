// Certificate usage query: whether a certificate is used by a set other than
// an event client set. The event client sets are left out whole, since their
// lists follow the CA inventory rather than a choice of their own.
#include "cert_set.h"
#include "common/event_client.h"
#include "common/export.h"
#include "common/list_kinds.h"
#include "registry/registry.h"

RR_EXPORT int cert_set_is_in_use(const char *id) {
  // A NULL id names no certificate; without a registry no set uses any.
  if (id == nullptr || rr::registry.set_table == nullptr) return 0;
  GHashTableIter iter;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, rr::registry.set_table);
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    const auto *set = static_cast<const cert_set *>(value);
    // The same test that makes a set one of the event client sets.
    if (rr::is_event_client_path(set->path)) continue;
    for (const auto &kind : rr::kListKinds)
      if (cert_set_find_string_in_arr(rr::list_of(set, kind), id)) return 1;
  }
  return 0;
}
