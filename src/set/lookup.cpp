// Membership in string lists: a scan for short lists, a hash set of borrowed
// strings once a list is long, so that passes over long lists stay linear.
#include <cstring>

#include "set/set.h"

namespace rr {

std::size_t list_length(char *const *list) {
  std::size_t n = 0;
  if (list != nullptr)
    while (list[n] != nullptr) ++n;
  return n;
}

IdLookup::IdLookup(char *const *list, std::size_t queries)
    : list_(list), length_(list_length(list)) {
  if (length_ < kHashThreshold || queries < kHashThreshold) return;
  table_.reset(g_hash_table_new(g_str_hash, g_str_equal));
  for (std::size_t i = 0; i < length_; ++i) g_hash_table_add(table_.get(), list_[i]);
}

bool IdLookup::contains(const char *id) const {
  if (id == nullptr) return false;
  if (table_) return g_hash_table_contains(table_.get(), id);
  for (std::size_t i = 0; i < length_; ++i)
    if (std::strcmp(list_[i], id) == 0) return true;
  return false;
}

int list_not_contained(char *const *a, char *const *b) {
  const std::size_t length = list_length(a);
  IdLookup in_b(b, length);
  for (std::size_t i = 0; i < length; ++i)
    if (!in_b.contains(a[i])) return 1;
  return 0;
}

}  // namespace rr
