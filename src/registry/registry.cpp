// Module state, stop and the read-only queries of the registry.
#include "registry/registry.h"

#include "common/export.h"
#include "common/list_kinds.h"
#include "platform/certutil.h"

// The exported data; cert_set.h gives both C linkage.
#pragma GCC visibility push(default)
const char *const cert_set_actor[2] = {"client", "server"};
int debug = 0;
#pragma GCC visibility pop

namespace rr {

RegistryState registry;

// Also the way to free a record that never reached set_table. A list that was never filled is
// NULL, which g_strfreev accepts.
void free_cert_set(cert_set *set) {
  if (set == nullptr) return;
  g_free(set->name);
  g_free(set->path);
  for (const ListKindInfo &kind : kListKinds) g_strfreev(list_of(set, kind));
  g_free(set);
}

void destroy_id_tables() {
  // Each field is NULL afterwards, so a repeated call does nothing and table_has answers 0 until
  // the next start.
  for (const ListKindInfo &kind : kListKinds)
    g_clear_pointer(&(registry.*kind.id_table), g_hash_table_destroy);
}

GHashTable *new_set_table() {
  // No key destructor: the key is the record's name, which free_cert_set already frees, and a
  // second free would corrupt the heap.
  return g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                               reinterpret_cast<GDestroyNotify>(free_cert_set));
}

char **copy_table_keys(GHashTable *table) {
  guint size = table ? g_hash_table_size(table) : 0;
  // One slot more for the terminator: 3 keys take 4 slots and i ends at 3; without a table the
  // single slot holds NULL.
  char **out = g_new(char *, size + 1);
  guint i = 0;
  if (table != nullptr) {
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, table);
    while (g_hash_table_iter_next(&iter, &key, nullptr))
      out[i++] = g_strdup(static_cast<const char *>(key));
  }
  out[i] = nullptr;
  return out;
}

namespace {

int table_has(GHashTable *table, const char *id) {
  // A NULL key would crash the string hash; it names no certificate.
  if (table == nullptr || id == nullptr) return 0;
  return g_hash_table_contains(table, id) ? 1 : 0;
}

}  // namespace

}  // namespace rr

RR_EXPORT void cert_set_destroy(void) {
  rr::destroy_id_tables();
  rr::registry.loaded = false;
  // Frees every registered record, so pointers obtained from cert_set_lookup dangle from here on;
  // records taken out by cert_set_remove_set survive.
  g_clear_pointer(&rr::registry.set_table, g_hash_table_destroy);
  if (rr::registry.conf_lock >= 0) {
    cert_util_unlock(rr::registry.conf_lock);
    // No lock is held any more; a second stop must not release it again.
    rr::registry.conf_lock = -1;
  }
}

// The record stays owned by the registry: the caller must not free it, nor use it once its entry
// is removed or replaced.
RR_EXPORT cert_set *cert_set_lookup(const char *name) {
  if (rr::registry.set_table == nullptr || name == nullptr) return nullptr;
  return static_cast<cert_set *>(g_hash_table_lookup(rr::registry.set_table, name));
}

RR_EXPORT unsigned cert_set_size(void) {
  if (rr::registry.set_table == nullptr) return 0;
  return g_hash_table_size(rr::registry.set_table);
}

// The names are copies, so the list stays valid while sets are added or removed.
RR_EXPORT char **cert_set_names(void) { return rr::copy_table_keys(rr::registry.set_table); }

RR_EXPORT int cert_set_is_cert(const char *id) {
  return rr::table_has(rr::registry.cert_id_table, id);
}

RR_EXPORT int cert_set_is_ca(const char *id) {
  return rr::table_has(rr::registry.ca_id_table, id);
}

RR_EXPORT int cert_set_is_trusted(const char *id) {
  return rr::table_has(rr::registry.trusted_id_table, id);
}

RR_EXPORT char **cert_set_get_all_cert_ids(void) {
  return rr::copy_table_keys(rr::registry.cert_id_table);
}
