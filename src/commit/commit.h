// The commit: turning the difference between two states of a set into
// switch-off and switch-on operations, delivering them (directly in the
// server, as one request to the certificate service in a client), and
// regenerating the cert-set configuration from the registry afterwards.
#ifndef RIRAREDARI_COMMIT_COMMIT_H
#define RIRAREDARI_COMMIT_COMMIT_H

#include <glib.h>

#include "platform/certmsg.h"

namespace rr {

// Which way a delivery pass switches certificates.
enum class Direction {
  kDisable,  // walks the old list: every id the new list lacks goes off
  kEnable,   // walks the new list: every id the old list lacks goes on
};

// One delivery pass over one list kind. Walks |old_list| (disable) or
// |new_list| (enable) in order and, for every entry that the other list
// lacks, switches it for |set_path|: with cert_disable / cert_enable in server
// mode, else by appending an operation to |request|. Each occurrence of a
// missing id gives its own operation; membership is exact string equality.
// A NULL walked list gives nothing; a NULL other list lacks every id.
// Returns 0, or 1 as soon as appending an operation fails (logged with the
// id; the rest of the list is not visited).
int queue_ops(Direction direction, cert_msg *request, char **old_list,
              char **new_list, const char *set_path);

// The two directions of queue_ops, with the same argument order.
int queue_disable_ops(cert_msg *request, char **old_list, char **new_list,
                      const char *set_path);
int queue_enable_ops(cert_msg *request, char **old_list, char **new_list,
                     const char *set_path);

// Rewrites the cert-set configuration from set_table: the comment lines
// above the first group survive, every group is regenerated. The file is
// replaced as a whole through a temporary file and a rename, so a reader
// (or a crash) sees either the old or the new complete file; then it is
// given mode 0660, the service user (when written by root) or the writing
// user as owner, and the certificate group. Returns 0 on success, 1 on
// failure (reported, except for an id that cannot be encoded and a mode
// that cannot be set).
int save_configuration();

// Writes |list| as the encoded string-list key |key| of |group|. A NULL list
// writes nothing; an empty list writes the key with an empty value. Returns
// 0, or 1 without writing when an entry cannot be encoded.
int write_encoded_list(char **list, GKeyFile *key_file, const char *group,
                       const char *key);

}  // namespace rr

#endif
