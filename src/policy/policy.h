// Event-client CA policy: the event client sets follow the CA inventory, and
// the usage query tells whether a certificate is used outside them.
#ifndef RIRAREDARI_POLICY_POLICY_H
#define RIRAREDARI_POLICY_POLICY_H

#include <glib.h>

#include <memory>

#include "common/glib_ptr.h"
#include "platform/certutil.h"

namespace rr {

// Stores in |*names| a new pointer array (no element free function, no NULL
// terminator) holding a heap copy of the name of every registered event
// client set, in set_table's iteration order. Never stores NULL: without a
// registry or without event client sets the array is empty. The caller owns
// the array and its strings (cert_util_ptr_array_destroy frees both).
void event_client_set_names(GPtrArray **names);

// Owner of a name list of event_client_set_names: frees the strings too.
using NameListPtr =
    std::unique_ptr<GPtrArray, Deleter<cert_util_ptr_array_destroy>>;

}  // namespace rr

#endif
