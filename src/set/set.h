// Record operations and list editing of certificate sets, and the membership
// helpers that every pass over the lists of a set shares.
#ifndef RIRAREDARI_SET_SET_H
#define RIRAREDARI_SET_SET_H

#include <glib.h>

#include <cstddef>
#include <cstdint>

#include "cert_set.h"
#include "common/glib_ptr.h"
#include "common/list_kinds.h"

namespace rr {

// Length from which membership goes through a hash set instead of a linear
// scan. Measured on this machine (g++ -O2, GLib 2.74) as the time of one pass
// of n lookups over a list of n distinct ids, against building a GHashTable
// of borrowed strings for the list and looking them up: for short ids ("c7")
// the hash set draws level at n = 32 (1946 ns against 1973 ns) and wins from
// 40 on (3117 ns against 2239 ns); for long ids with a common prefix
// ("ca-root-certificate-00007") the linear scan still wins at 40 (2996 ns
// against 3931 ns) and the two draw at 48. 40 is the middle: on either side
// the slower choice costs at most 1.5 times the faster one, while at 100,000
// ids the hash set is what keeps a pass linear (11 ms instead of minutes).
// GHashTable beat std::unordered_set<std::string_view> at 100,000 ids
// (11 ms against 17 ms), so the hash set is a GHashTable.
inline constexpr std::size_t kHashThreshold = 40;

// Membership in a string list by exact string equality, as
// cert_set_find_string_in_arr answers it, but without a quadratic cost over
// long lists: a short list is scanned, a long one gets a hash set of
// borrowed strings. |list| must outlive the lookup and stay unchanged while
// it is in use. |queries| is the number of lookups the caller expects; with
// only a few of them a scan is cheaper than building the hash set, whatever
// the length of the list.
//
//   rr::IdLookup old_ids(old_list);
//   for (char **p = new_list; p && *p; ++p)
//     if (!old_ids.contains(*p)) ...switch *p on...
class IdLookup {
 public:
  explicit IdLookup(char *const *list, std::size_t queries = SIZE_MAX);
  IdLookup(const IdLookup &) = delete;
  IdLookup &operator=(const IdLookup &) = delete;

  // True when some entry equals |id|; never for a NULL |id| or a NULL list.
  bool contains(const char *id) const;
  // Number of entries of the list (0 for a NULL list).
  std::size_t size() const { return length_; }

 private:
  char *const *list_;
  std::size_t length_;
  HashTablePtr table_;  // only for a long list; owns no string
};

// Number of entries of |list| before the terminator; 0 for a NULL list.
std::size_t list_length(char *const *list);

// 1 when some entry of |a| is missing from |b|, else 0. Duplicates and order
// do not count; entries of |b| missing from |a| are not looked for. A NULL
// |a| holds no entries (0); a NULL |b| contains nothing.
int list_not_contained(char *const *a, char *const *b);

// Replaces the list of |kind| in |set| with a copy of |list| from which
// later duplicates are dropped, first occurrences keeping their order. The
// copy is complete before the old list is freed, so |list| may be the very
// list it replaces. |list| must not be NULL.
void set_unique_list(cert_set *set, const ListKindInfo &kind,
                     char *const *list);

// The common body of cert_set_insert_cert/_ca/_trusted: 0 after replacing
// the list of |kind| (NULL |list|: the list becomes NULL), 1 with the set
// unchanged when |set| is NULL or an id of |list| is not in the id table of
// |kind| (no table: no id is known).
int insert_list(cert_set *set, const ListKindInfo &kind, char *const *list);

}  // namespace rr

#endif
