// Set provisioning: creation of a set (name, path, index, directory,
// registration) and its teardown in the certificate server.
#ifndef RIRAREDARI_PROVISION_PROVISION_H
#define RIRAREDARI_PROVISION_PROVISION_H

#include <cstddef>

#include "cert_set.h"

namespace rr {

// Size of the buffer that error texts of the system are written into.
inline constexpr std::size_t kErrorTextSize = 256;

// The system's message for |errnum|, written into |buf| (or a static text of
// the C library). Never NULL.
const char *system_error_text(int errnum, char (&buf)[kErrorTextSize]);

// 1 when |name| can stand as a group name of the cert-set configuration:
// valid UTF-8 without "[", "]" or ASCII control characters. A name that
// fails would be dropped at the next rewrite of the file or make the next
// start fail. NULL and "" are refused earlier and give 0 here.
int is_storable_set_name(const char *name);

// The smallest index that no registered set below |function_path| uses.
unsigned first_free_index(const char *function_path);

// Makes the directory of |set| (certificate root followed by its path) below
// its function directory, mode 0750, owned by the set's uid. Failures are
// logged or reported and otherwise ignored: the set is created regardless.
void provision_set_directory(const cert_set &set, const char *function_path);

}  // namespace rr

#endif
