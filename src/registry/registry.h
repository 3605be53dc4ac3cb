// Module state of the library and the registry's internal routines. Every
// other module reaches the state through this header.
#ifndef RIRAREDARI_REGISTRY_REGISTRY_H
#define RIRAREDARI_REGISTRY_REGISTRY_H

#include <glib.h>

#include "cert_set.h"

namespace rr {

struct RegistryState {
  // Handle of the configuration lock; negative while no lock is held.
  int conf_lock = -1;
  // Owner of the sets created in this process.
  unsigned owner_uid = 0;
  // 1 after cert_set_init_server, 0 after cert_set_init.
  int server_mode = 0;
  // Argument of cert_set_init; selects the main-loop send of a commit.
  int use_mainloop = 0;
  // Certificate inventory: id -> id (membership only), one table per type.
  GHashTable *cert_id_table = nullptr;
  GHashTable *ca_id_table = nullptr;
  GHashTable *trusted_id_table = nullptr;
  // True while set_table holds every set of the cert-set configuration: the
  // last start succeeded. A start that failed part-way leaves a partial
  // table, which must never be written back over the file.
  bool loaded = false;
  // Set name -> cert_set. The key is the record's own name string; the table
  // frees the record when its entry goes.
  GHashTable *set_table = nullptr;
};

extern RegistryState registry;

// Frees a record with all its strings and lists; NULL does nothing. The
// value destructor of set_table.
void free_cert_set(cert_set *set);

// Destroys and clears the three id tables, in the order cert, CA, trusted.
void destroy_id_tables();

// A new, empty set_table: the records' own names as keys (not freed), the
// records as values (freed with free_cert_set).
GHashTable *new_set_table();

// A new NULL-terminated list of copies of every key of |table|, in the
// table's iteration order; an empty list for a NULL table. Free it with
// g_strfreev.
char **copy_table_keys(GHashTable *table);

// Common body of the two start entry points: 0 on success, 1 on failure.
int load_configuration(int server_mode, int use_mainloop, unsigned owner_uid);

// Reads the list key |key| of |group| into |*target|: 0 on success (an
// absent key included), 1 on failure. An absent or unreadable key leaves
// |*target| alone; otherwise |*target| is overwritten, not freed, with a new
// list (the ids decoded before a failing element) that the record owns, so it
// must not hold a list of its own when called.
int read_encoded_list(char ***target, GKeyFile *key_file, const char *group,
                      const char *key);

}  // namespace rr

#endif
