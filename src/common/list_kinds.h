// The three lists of a set are one concept: each kind names the record field,
// the id table that validates it and the key that stores it. Loading,
// saving, insertion, comparison and delivery walk this table instead of
// repeating themselves per list.
#ifndef RIRAREDARI_COMMON_LIST_KINDS_H
#define RIRAREDARI_COMMON_LIST_KINDS_H

#include <glib.h>

#include "cert_set.h"
#include "registry/registry.h"

namespace rr {

enum class ListKind { kCert = 0, kCa = 1, kTrusted = 2 };

struct ListKindInfo {
  ListKind kind;
  const char *key;                         // key in the cert-set configuration
  char **cert_set::*field;                 // list field of the record
  GHashTable *RegistryState::*id_table;    // ids allowed in the list
};

// In the order in which every walk visits them: cert, ca, trusted.
inline constexpr ListKindInfo kListKinds[] = {
    {ListKind::kCert, "cert", &cert_set::cert, &RegistryState::cert_id_table},
    {ListKind::kCa, "ca", &cert_set::ca, &RegistryState::ca_id_table},
    {ListKind::kTrusted, "trusted", &cert_set::trusted,
     &RegistryState::trusted_id_table},
};

inline const ListKindInfo &list_kind(ListKind kind) {
  return kListKinds[static_cast<int>(kind)];
}

// The list of |kind| in |set|.
inline char **&list_of(cert_set *set, const ListKindInfo &kind) {
  return set->*kind.field;
}
inline char **list_of(const cert_set *set, const ListKindInfo &kind) {
  return set->*kind.field;
}

// The id table of |kind| in the registry; may be NULL before a start.
inline GHashTable *id_table_of(const ListKindInfo &kind) {
  return registry.*kind.id_table;
}

}  // namespace rr

#endif
