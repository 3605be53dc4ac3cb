/* riraredari: certificate sets of a device.
 *
 * A certificate set names the installed certificates that one service of
 * the device uses: its own certificates (`cert`), its CA certificates (`ca`)
 * and its trusted certificates (`trusted`). The library keeps every set in a
 * process-wide registry loaded from the cert-set configuration, checks every
 * list against the certificate inventory of the properties configuration,
 * switches certificates on and off for a set when a change is committed, and
 * rewrites the configuration after each successful commit.
 *
 * Conventions of this interface:
 *  - Operations that can fail return 0 on success and 1 on failure;
 *    predicates return 1 or 0; constructors and lookups return a pointer or
 *    NULL.
 *  - A reported failure is logged as a GLib warning (no log domain) and
 *    recorded in the certificate utility library with a code, unless an
 *    error is recorded already: 1 general failure, 13 missing or invalid
 *    argument or missing set, 14 set name already exists.
 *  - Strings and string lists handed to the caller come from the GLib
 *    allocator: free strings with g_free and lists with g_strfreev.
 *  - A string list is a NULL-terminated array of strings. A NULL list and a
 *    list holding only the terminator are different values.
 *  - The state is process-global and unguarded: call the library from one
 *    thread at a time.
 */
#ifndef CERT_SET_H
#define CERT_SET_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One certificate set. A record owns all of its strings and lists. */
typedef struct cert_set {
    uid_t   uid;      /* owner of the set and of its directory */
    char   *name;     /* unique name of the set */
    char   *path;     /* function/actor/service/index, e.g. event/client/http/0 */
    char  **cert;     /* ids of own certificates, or NULL */
    char  **ca;       /* ids of CA certificates, or NULL */
    char  **trusted;  /* ids of trusted certificates, or NULL */
} cert_set;

/* The two actor words allowed in a set path: "client" and "server". */
extern const char *const cert_set_actor[2];

/* Free for the application's use; the library never reads or writes it. */
extern int debug;

/* ---- Start and stop ---------------------------------------------------- */

/* Starts the library in client mode: takes the configuration lock, loads the
 * certificate inventory and every set. Commits are delivered to the
 * certificate service; with |use_mainloop| non-zero the send runs the
 * thread-default GMainContext while it waits for the answer. Sets created in
 * this process belong to the caller's uid.
 *
 * Returns 0 on success, 1 on failure. The lock is held whatever the result,
 * except when the lock itself was refused; call cert_set_destroy to release
 * it and to free whatever a failed start left behind.
 *
 * A second start without cert_set_destroy in between is allowed. It takes
 * the lock again on the handle that already holds it, which succeeds at once
 * (the process never waits on its own lock), then reloads both files like a
 * first start. The old inventory is replaced as soon as the properties
 * configuration opens; the old registry is freed once the inventory has been
 * read, and every record pointer obtained before becomes invalid from then
 * on. A second start that fails earlier leaves the registry as it was. */
int cert_set_init(int use_mainloop);

/* Starts the library in server mode, as cert_set_init does: commits switch
 * certificates directly and sets created in this process belong to |uid|.
 * Returns 0 on success, 1 on failure; a second start behaves as described
 * for cert_set_init. */
int cert_set_init_server(unsigned uid);

/* Frees the certificate inventory and every registered set, and releases the
 * configuration lock. Safe to call at any time, also twice in a row and
 * after a failed start; afterwards every query answers as for an empty
 * registry and the library can be started again. */
void cert_set_destroy(void);

/* ---- Registry queries ---------------------------------------------------- */

/* Returns the registered set called |name|, or NULL when there is none, when
 * the library is not started or when |name| is NULL. The record stays owned
 * by the registry: do not free it. It stays valid until the set leaves the
 * registry or the registry is destroyed. */
cert_set *cert_set_lookup(const char *name);

/* Returns the number of registered sets; 0 when the library is not started. */
unsigned cert_set_size(void);

/* Returns a new NULL-terminated list of the names of all registered sets, in
 * no particular order; an empty list (never NULL) when there are none. The
 * caller frees it with g_strfreev. */
char **cert_set_names(void);

/* Return 1 when |id| is a known own certificate, CA certificate or trusted
 * certificate respectively, else 0. A NULL |id| gives 0. */
int cert_set_is_cert(const char *id);
int cert_set_is_ca(const char *id);
int cert_set_is_trusted(const char *id);

/* Returns a new NULL-terminated list of the ids of all own certificates (CA
 * and trusted ids are not included), in no particular order; an empty list
 * when there are none. The caller frees it with g_strfreev. */
char **cert_set_get_all_cert_ids(void);

/* ---- Record operations --------------------------------------------------- */

/* Returns a deep copy of |set| that the caller owns and frees with
 * cert_set_destroy_set; NULL lists stay NULL. The copy is not registered.
 * Returns NULL for a NULL |set|. */
cert_set *cert_set_copy_set(const cert_set *set);

/* Frees a record that the caller owns (a copy, or a record handed back by
 * cert_set_remove_set) with all its strings and lists. Does nothing for
 * NULL. Never pass a registered record: the registry frees those itself. */
void cert_set_destroy_set(cert_set *set);

/* Return a new copy of the set's cert, ca or trusted list, which the caller
 * frees with g_strfreev, or NULL when that list is NULL or |set| is NULL. */
char **cert_set_get_cert(const cert_set *set);
char **cert_set_get_ca(const cert_set *set);
char **cert_set_get_trusted(const cert_set *set);

/* Returns the set's own path string (not a copy; do not free it), or NULL
 * for a NULL |set|. */
const char *cert_set_get_path(const cert_set *set);

/* Returns the set's owner uid, or 0 for a NULL |set|. */
unsigned cert_set_get_uid(const cert_set *set);

/* Returns the function part of the set's path (the text before the first
 * "/"), a new string that the caller frees with g_free. A path without "/"
 * or a NULL path is reported as "Bad path '%s'" (code 1) and gives NULL; a
 * NULL |set| gives NULL. */
char *cert_set_get_function(const cert_set *set);

/* Returns 1 when some entry of |list| equals |s|, else 0. A NULL |list| or a
 * NULL |s| gives 0. */
int cert_set_find_string_in_arr(char **list, const char *s);

/* Compares the three lists of two states of a set. Returns 0 when |b| covers
 * |a| (every id of each list of |a| is in the same list of |b|, and each
 * list is NULL in both or in neither), 1 otherwise. Order and duplicates do
 * not count, and ids of |b| missing from |a| are not looked for. Two NULL
 * records compare equal; one NULL record differs from any record. */
int cert_set_cmp_sets(const cert_set *a, const cert_set *b);

/* ---- List editing -------------------------------------------------------- */

/* Replace the set's cert, ca or trusted list with the ids of |list|, each of
 * which must be a known id of that kind. Duplicates are dropped; the first
 * occurrences keep their order. |list| stays the caller's: the set gets its
 * own copy, and |list| may be the set's current list. A NULL |list| makes
 * the set's list NULL; an empty |list| makes it empty.
 *
 * Returns 0 on success, and 1, with the set unchanged and nothing logged,
 * when an id is unknown or |set| is NULL. Editing changes memory only: commit
 * with cert_set_write. */
int cert_set_insert_cert(cert_set *set, char **list);
int cert_set_insert_ca(cert_set *set, char **list);
int cert_set_insert_trusted(cert_set *set, char **list);

/* Removes from the registry the set named like |old_set| (which frees that
 * registered record, normally |old_set| itself), then registers |new_set|,
 * if not NULL, under its own name; the registry owns |new_set| from then on.
 * |new_set| must not carry the name of another registered set and must not
 * be the record that the removal frees. Does nothing for a NULL |old_set|.
 * A |new_set| without a name cannot be registered and stays the caller's. */
void cert_set_replace_set(cert_set *old_set, cert_set *new_set);

/* Takes the set called |name| out of the registry without a commit, empties
 * its three lists and returns the record, which the caller owns from then on
 * and frees with cert_set_destroy_set. Returns NULL, reporting "Failed to
 * lookup certificate set: '%s'" (code 13), when no set has that name. */
cert_set *cert_set_remove_set(const char *name);

/* ---- Provisioning -------------------------------------------------------- */

/* Creates and registers a new set called |name| with the path
 * |function|/|actor|/|service|/N, N being the lowest index that no set of the
 * same function path uses, owned by the uid chosen at start. Its directory
 * below the certificate root is created with mode 0750; an event client set
 * gets every known CA certificate. Nothing is switched on and no file is
 * written: commit the new set with cert_set_write(NULL, set, &status).
 *
 * |function| and |service| must be portable file names below 256 bytes and
 * |actor| one of cert_set_actor. Returns the new record, owned by the
 * registry, or NULL when nothing was created: no name (code 13), a name that
 * cannot stand in the configuration file (code 13), a name already taken
 * (code 14), an invalid path (code 13). Failures to provision the directory
 * are reported but the set is still created. */
cert_set *cert_set_init_set(const char *name, const char *function,
                            const char *actor, const char *service);

/* Server mode only: removes the set's directory and commits the removal of
 * the set (its certificates are switched off, it leaves the registry, the
 * configuration is rewritten). |*set| must be a registered record. Returns 0
 * when the teardown ran, whatever the outcome of the commit, and sets |*set|
 * to NULL: the record is freed, do not use it. Returns 1, reporting "Cannot
 * destroy cert set" (code 13) and changing nothing, for a NULL |set| or
 * |*set| and in client mode. */
int cert_set_exit_flexible_set(cert_set **set);

/* ---- Commit -------------------------------------------------------------- */

/* Commits one change of a set: switches off, for the old path, every id that
 * |old_set| lists and |new_set| lacks, then switches on, for the new path,
 * every id that |new_set| lists and |old_set| lacks; in server mode directly,
 * in client mode as one request to the certificate service (sent only when
 * there is something to switch). After a successful delivery a removal
 * (|new_set| NULL) takes the set of that name out of the registry, freeing
 * the registered record, and the configuration file is rewritten from the
 * registry. Call forms: (copy, registered record) for a change; (NULL, new
 * registered record) for a new set; (set, NULL) for a removal; (NULL, NULL)
 * to rewrite the configuration only.
 *
 * |status| must point to a writable int: it is set to 1 only when the
 * certificate service confirmed a request of this commit, else to 0.
 * Returns 0 when the delivery and the rewrite both succeeded, 1 otherwise;
 * status 1 with result 1 means the change was applied but not saved. A
 * failed delivery changes neither the registry nor the file. The records
 * stay the caller's as they were, except a registered record committed as
 * removed.
 *
 * The configuration file is replaced as a whole (the new text is written to
 * the temporary file beside it, its name plus ".tmp", and renamed over it),
 * so it is always either the old or the new complete text; whatever an
 * interrupted rewrite left at the temporary name is removed first. The file
 * is then given mode 0660, the service user as owner when written by root
 * (else the writing user) and the certificate group; the owner is set on the
 * file at the path itself, never through a link.
 *
 * Before a start, after a start that failed and after cert_set_destroy
 * there is no complete registry to write the file from: the commit then
 * switches nothing, leaves the file alone,
 * reports "Cannot commit: certificate sets are not loaded" (code 1), sets
 * |*status| to 0 and returns 1. A NULL |status| gives 1 and changes
 * nothing. */
int cert_set_write(cert_set *old_set, cert_set *new_set, int *status);

/* ---- Event-client CA policy ---------------------------------------------- */

/* Adds |id| to the ca list of every event client set (a set whose path
 * contains "event/client/http", "event/client/smtp" or "event/client/ftp")
 * that lacks it, making |id| a known CA id, and commits each changed set on
 * its own. Returns 0 when every event client set was handled, 1 at the first
 * set that fails (sets before it stay committed). A NULL |id| is reported
 * (code 13) and gives 1; without a started registry it gives 0. */
int cert_set_use_all_ca_certs_add(const char *id);

/* Removes every occurrence of |id| from the ca list of every event client
 * set and commits each changed set on its own; |id| stays a known CA id.
 * Results as for cert_set_use_all_ca_certs_add. */
int cert_set_use_all_ca_certs_remove(const char *id);

/* Returns 1 when a registered set other than an event client set lists |id|
 * in any of its three lists, else 0 (also for a NULL |id| and without a
 * started registry). Changes nothing and logs nothing. */
int cert_set_is_in_use(const char *id);

#ifdef __cplusplus
}
#endif

#endif /* CERT_SET_H */
