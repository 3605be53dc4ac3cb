// Creation of a set at run time: name and path tests, the first free index
// among the sets of the same function path, the set directory, the CA list
// of an event client set, and registration.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/event_client.h"
#include "common/export.h"
#include "common/glib_ptr.h"
#include "common/report.h"
#include "platform/certutil.h"
#include "provision/provision.h"
#include "registry/registry.h"

namespace rr {

namespace {

// Longest function or service component, in bytes.
constexpr std::size_t kMaxComponent = 255;

// printf's handling of NULL for "%s" is not something to rely on.
const char *printable(const char *s) { return s != nullptr ? s : "(null)"; }

bool is_component(const char *s) {
  return s != nullptr && cert_util_is_posix_portable_filename(s);
}

bool is_actor(const char *actor) {
  return actor != nullptr && (std::strcmp(actor, cert_set_actor[0]) == 0 ||
                              std::strcmp(actor, cert_set_actor[1]) == 0);
}

// The path tests, in the order in which they are made.
bool is_valid_path(const char *function, const char *actor, const char *service) {
  return is_component(function) && is_actor(actor) && is_component(service) &&
         std::strlen(function) <= kMaxComponent &&
         std::strlen(service) <= kMaxComponent;
}

// Gives an event client set every CA certificate of the inventory, in the
// table's order. The list editing validates and de-duplicates; its result
// does not stop the creation.
void use_all_ca_certs(cert_set *set) {
  StrvPtr ids(copy_table_keys(registry.ca_id_table));
  cert_set_insert_ca(set, ids.get());
}

}  // namespace

int is_storable_set_name(const char *name) {
  if (name == nullptr || *name == '\0') return 0;
  if (!g_utf8_validate(name, -1, nullptr)) return 0;
  for (const char *p = name; *p != '\0'; ++p) {
    if (*p == '[' || *p == ']' || g_ascii_iscntrl(*p)) return 0;
  }
  return 1;
}

unsigned first_free_index(const char *function_path) {
  // Every registered set is looked at once, straight from the table: a copy
  // of all names and a lookup per name would cost more than the test itself
  // in a large registry, for the same records.
  GHashTable *sets = registry.set_table;
  const guint n = sets != nullptr ? g_hash_table_size(sets) : 0;
  CharPtr prefix(g_strconcat(function_path, "/", nullptr));
  const std::size_t prefix_len = std::strlen(prefix.get());

  // At most n siblings use at most n distinct indexes, so one of 0..n is
  // free: n + 1 flags always hold the answer. Indexes outside the table
  // (negative, or above n after removals or hand edits) can never be the
  // answer and are left out of it.
  std::vector<bool> used(static_cast<std::size_t>(n) + 1, false);
  if (sets != nullptr) {
    GHashTableIter iter;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, sets);
    while (g_hash_table_iter_next(&iter, nullptr, &value)) {
      const auto *sibling = static_cast<const cert_set *>(value);
      if (sibling == nullptr || sibling->path == nullptr ||
          std::strncmp(sibling->path, prefix.get(), prefix_len) != 0)
        continue;
      // Read like strtol reads it: leading blanks and a sign are accepted,
      // reading stops at the first non-digit, no digits read as 0.
      long index = std::strtol(sibling->path + prefix_len, nullptr, 10);
      if (index >= 0 && index <= static_cast<long>(n))
        used[static_cast<std::size_t>(index)] = true;
    }
  }
  // The smallest clear flag: 0 without siblings, the lowest gap otherwise,
  // one past the largest when the indexes leave no gap; two siblings with
  // the same index count once.
  unsigned index = 0;
  while (used[index]) ++index;
  return index;
}

}  // namespace rr

RR_EXPORT cert_set *cert_set_init_set(const char *name, const char *function,
                                      const char *actor, const char *service) {
  using namespace rr;
  if (name == nullptr || *name == '\0') {
    report(kCodeArgument, "No certificate set name received");
    return nullptr;
  }
  if (!is_storable_set_name(name)) {
    CharPtr escaped(g_strescape(name, nullptr));
    report(kCodeArgument, "Certificate set name '%s' is not valid", escaped.get());
    return nullptr;
  }
  if (registry.set_table == nullptr) {
    report(kCodeFailure, "Cannot create certificate set '%s', no sets are loaded",
           name);
    return nullptr;
  }
  if (g_hash_table_contains(registry.set_table, name)) {
    report(kCodeNameExists, "Certificate set name '%s' exists", name);
    return nullptr;
  }
  if (!is_valid_path(function, actor, service)) {
    report(kCodeArgument, "%s/%s/%s is not a valid path", printable(function),
           printable(actor), printable(service));
    return nullptr;
  }
  CharPtr function_path(g_strjoin("/", function, actor, service, nullptr));

  CertSetPtr set(g_new0(cert_set, 1));
  set->name = g_strdup(name);
  const unsigned index = first_free_index(function_path.get());
  set->uid = registry.owner_uid;
  set->path = g_strdup_printf("%s/%u", function_path.get(), index);

  provision_set_directory(*set, function_path.get());

  if (is_event_client_path(function_path.get())) use_all_ca_certs(set.get());

  cert_set *registered = set.release();
  g_hash_table_insert(registry.set_table, registered->name, registered);
  return registered;
}
