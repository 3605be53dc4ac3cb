// Teardown of a set in the certificate server: its directory goes first,
// then the removal is committed, so a commit that fails still leaves the
// directory removed and the set out of the registry.
#include "common/export.h"
#include "common/report.h"
#include "platform/certutil.h"
#include "provision/provision.h"
#include "registry/registry.h"

RR_EXPORT int cert_set_exit_flexible_set(cert_set **set) {
  using namespace rr;
  // Only the server switches certificates itself and may end a set; a
  // client is refused before anything changes.
  if (set == nullptr || *set == nullptr || registry.server_mode == 0) {
    report(kCodeArgument, "Cannot destroy cert set");
    return 1;
  }
  cert_set *record = *set;
  if (record->path == nullptr) {
    warn("Unexpected NULL field for path in cert set, continuing delete");
  } else {
    cert_util_rm_target_dir(record->path);
  }
  // The commit switches the set's certificates off, takes the set of this
  // name out of the registry (freeing the registered record) and rewrites
  // the configuration; whatever it reports, the caller's record is gone.
  int status = 0;
  cert_set_write(record, nullptr, &status);
  *set = nullptr;
  return 0;
}
