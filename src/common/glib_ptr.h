// Scoped owners for the GLib resources that the library handles. Every
// resource is owned by one of these from the moment it is created, so an
// early return never leaks.
#ifndef RIRAREDARI_COMMON_GLIB_PTR_H
#define RIRAREDARI_COMMON_GLIB_PTR_H

#include <glib.h>

#include <memory>

#include "cert_set.h"

namespace rr {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T *p) const {
    Free(p);
  }
};

using KeyFilePtr = std::unique_ptr<GKeyFile, Deleter<g_key_file_free>>;
using CharPtr = std::unique_ptr<char, Deleter<g_free>>;
using StrvPtr = std::unique_ptr<char *, Deleter<g_strfreev>>;
using HashTablePtr = std::unique_ptr<GHashTable, Deleter<g_hash_table_unref>>;
using PtrArrayPtr = std::unique_ptr<GPtrArray, Deleter<g_ptr_array_unref>>;
using CertSetPtr = std::unique_ptr<cert_set, Deleter<cert_set_destroy_set>>;

// Owner of a GError out-parameter:
//   rr::ScopedError error;
//   g_key_file_load_from_file(kf, path, flags, error.out());
//   if (error) ... error->code ...
class ScopedError {
 public:
  ScopedError() = default;
  ScopedError(const ScopedError &) = delete;
  ScopedError &operator=(const ScopedError &) = delete;
  ~ScopedError() { reset(); }

  // Frees any error held and hands out the slot for the next call.
  GError **out() {
    reset();
    return &error_;
  }
  void reset() { g_clear_error(&error_); }
  GError *get() const { return error_; }
  GError *operator->() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }

 private:
  GError *error_ = nullptr;
};

}  // namespace rr

#endif
