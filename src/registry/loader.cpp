// Start-up: takes the configuration lock and loads the certificate inventory
// and every set from the two configuration files.
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <utility>

#include "common/export.h"
#include "common/glib_ptr.h"
#include "common/list_kinds.h"
#include "common/report.h"
#include "platform/certutil.h"
#include "platform/glib_utils.h"
#include "registry/registry.h"

namespace rr {

namespace {

// The group names of a key file, measured once. A name may be taken over by
// a record (take()), so the owner frees only the names still in place.
class GroupList {
 public:
  explicit GroupList(GKeyFile *key_file)
      : names_(g_key_file_get_groups(key_file, &size_)) {}
  ~GroupList() {
    for (gsize i = 0; i < size_; ++i) g_free(names_[i]);
    g_free(names_);
  }
  GroupList(const GroupList &) = delete;
  GroupList &operator=(const GroupList &) = delete;

  gsize size() const { return size_; }
  const char *operator[](gsize i) const { return names_[i]; }
  char *take(gsize i) { return std::exchange(names_[i], nullptr); }

 private:
  gsize size_ = 0;
  char **names_;
};

GHashTable *new_id_table() {
  return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
}

// GLib versions other than ours refuse an empty file with this error; for
// the properties configuration it means an empty inventory.
bool is_empty_file_error(const GError *error) {
  return error->code == G_KEY_FILE_ERROR_PARSE &&
         strcmp(error->message, "File is empty") == 0;
}

// Reads the properties configuration into the (already rebuilt) id tables.
// Returns false after logging the cause; the caller reports the failure.
bool read_properties(GKeyFile *key_file, const char *path) {
  // The type name of each list kind, in the order of kListKinds: a type
  // selects the first kind whose name it matches.
  const char *const type_names[] = {cert_util_type_cert(), cert_util_type_ca(),
                                    cert_util_type_trusted()};
  static_assert(std::size(type_names) == std::size(kListKinds));
  GroupList groups(key_file);
  ScopedError error;
  for (gsize i = 0; i < groups.size(); ++i) {
    const char *group = groups[i];
    CharPtr type(g_key_file_get_string(key_file, group, "type", error.out()));
    if (error) {
      warn("Failed to read '%s' entry from group '%s' in '%s', %d %s", "type",
           group, path, error->code, error->message);
      return false;
    }
    CharPtr id(keyfile_decode(group));
    if (!id) return false;
    GHashTable *table = nullptr;
    for (std::size_t k = 0; k < std::size(kListKinds) && table == nullptr; ++k)
      if (strcmp(type.get(), type_names[k]) == 0) table = id_table_of(kListKinds[k]);
    if (table == nullptr) {
      warn("Invalid type: %s", type.get());
      return false;
    }
    char *value = g_strdup(id.get());
    g_hash_table_replace(table, id.release(), value);
  }
  return true;
}

// Reads the sets of the cert-set configuration into set_table. Returns 0 or
// 1 after reporting the failure.
int read_cert_sets(GKeyFile *key_file, const char *path) {
  GroupList groups(key_file);
  ScopedError error;
  for (gsize i = 0; i < groups.size(); ++i) {
    const char *group = groups[i];
    CharPtr set_path(g_key_file_get_string(key_file, group, "path", error.out()));
    if (error) {
      if (error->code != G_KEY_FILE_ERROR_KEY_NOT_FOUND) {
        report(kCodeFailure, "Failed to read '%s' entry in '%s', %d %s", "path",
               path, error->code, error->message);
        return 1;
      }
      set_path.reset();
    }
    // A group without a name or a path describes no set.
    if (*group == '\0' || !set_path || *set_path == '\0') continue;

    cert_set *set = g_new0(cert_set, 1);
    set->name = groups.take(i);
    set->path = set_path.release();
    // Registered before its lists are read, so that a failure below leaves
    // the set in the registry with what was read of it.
    g_hash_table_replace(registry.set_table, set->name, set);

    for (const ListKindInfo &kind : kListKinds) {
      if (read_encoded_list(&list_of(set, kind), key_file, set->name, kind.key) != 0) {
        report(kCodeFailure, "Error decoding conf file");
        return 1;
      }
    }

    set->uid = static_cast<uid_t>(
        g_key_file_get_integer(key_file, set->name, "uid", error.out()));
    if (error && error->code != G_KEY_FILE_ERROR_KEY_NOT_FOUND) {
      // The set keeps uid 0 and the load goes on.
      report(kCodeFailure, "Failed to read '%s' entry in '%s', %d %s", "uid", path,
             error->code, error->message);
    }
    error.reset();
  }
  return 0;
}

}  // namespace

int read_encoded_list(char ***target, GKeyFile *key_file, const char *group,
                      const char *key) {
  ScopedError error;
  gsize length = 0;
  char **list = g_key_file_get_string_list(key_file, group, key, &length, error.out());
  if (error) {
    g_strfreev(list);
    if (error->code == G_KEY_FILE_ERROR_KEY_NOT_FOUND) return 0;
    warn("Failed to read '%s' entry in '%s', %d %s", key,
         cert_util_get_cert_set_conf_full(), error->code, error->message);
    return 1;
  }
  if (list == nullptr) return 0;
  // The raw vector has one slot per element plus the terminator: each slot
  // trades its stored form for the id in place, so the list costs no second
  // vector.
  *target = list;
  for (gsize i = 0; i < length; ++i) {
    CharPtr stored(list[i]);
    list[i] = keyfile_decode(stored.get());
    if (list[i] == nullptr) {
      // The list ends at the element that does not decode.
      for (gsize rest = i + 1; rest < length; ++rest) g_clear_pointer(&list[rest], g_free);
      return 1;
    }
  }
  return 0;
}

int load_configuration(int server_mode, int use_mainloop, unsigned owner_uid) {
  const char *cert_set_conf = cert_util_get_cert_set_conf_full();
  if (cert_util_lock(&registry.conf_lock, cert_set_conf) != 0) return 1;

  const char *properties_conf = cert_util_get_properties_conf_full();
  {
    KeyFilePtr properties(g_key_file_new());
    ScopedError error;
    g_key_file_load_from_file(properties.get(), properties_conf,
                              G_KEY_FILE_KEEP_COMMENTS, error.out());
    bool ok = true;
    if (error && !is_empty_file_error(error.get())) {
      warn("Failed to open file '%s', %d %s", properties_conf, error->code,
           error->message);
      ok = false;
    } else {
      destroy_id_tables();
      for (const ListKindInfo &kind : kListKinds) registry.*kind.id_table = new_id_table();
      ok = read_properties(properties.get(), properties_conf);
    }
    if (!ok) {
      report(kCodeFailure, "Error while reading conf file");
      return 1;
    }
  }

  registry.owner_uid = owner_uid;
  registry.server_mode = server_mode;
  registry.use_mainloop = use_mainloop;
  // A second start replaces the registry of the first one.
  registry.loaded = false;
  g_clear_pointer(&registry.set_table, g_hash_table_destroy);
  registry.set_table = new_set_table();

  KeyFilePtr cert_sets(g_key_file_new());
  ScopedError error;
  g_key_file_load_from_file(cert_sets.get(), cert_set_conf, G_KEY_FILE_KEEP_COMMENTS,
                            error.out());
  if (error) {
    report(kCodeFailure, "Failed to open file '%s', %d %s", cert_set_conf,
           error->code, error->message);
    return 1;
  }
  if (read_cert_sets(cert_sets.get(), cert_set_conf) != 0) return 1;
  registry.loaded = true;
  return 0;
}

}  // namespace rr

RR_EXPORT int cert_set_init(int use_mainloop) {
  return rr::load_configuration(0, use_mainloop, getuid());
}

RR_EXPORT int cert_set_init_server(unsigned uid) {
  return rr::load_configuration(1, 0, uid);
}
