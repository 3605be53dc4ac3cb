// The set directory: certificate root followed by the set path, created
// below the function directory with mode 0750 for the set's owner.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/glib_ptr.h"
#include "common/scoped_fd.h"
#include "common/report.h"
#include "platform/certutil.h"
#include "provision/provision.h"

namespace rr {

namespace {

constexpr mode_t kSetDirMode = 0750;

// strerror_r comes in two forms: the XSI one returns a status and always
// writes into the buffer, the GNU one (declared in C++ with _GNU_SOURCE)
// returns the text, which may live elsewhere. Overloads on the result pick
// the right reading for whichever the C library declares.
[[maybe_unused]] const char *error_text_from(int status, int errnum,
                                             char (&buf)[kErrorTextSize]) {
  if (status != 0) g_snprintf(buf, sizeof buf, "Unknown error %d", errnum);
  return buf;
}

[[maybe_unused]] const char *error_text_from(const char *text, int,
                                             char (&)[kErrorTextSize]) {
  return text;
}

// The group the set directory is given, or false when the function
// directory cannot hold the set directory (a warning says why).
bool prepare_function_directory(const cert_set &set, const char *function_path,
                                gid_t *group) {
  if (cert_util_target_dir_exists(function_path)) {
    uid_t owner = 0;
    gid_t owner_group = 0;
    if (cert_util_target_dir_get_owner(function_path, &owner, &owner_group) != 0 ||
        owner != set.uid) {
      warn("Cannot create path %s: %s", function_path, "owned by other user");
      return false;
    }
    // A set directory inherits the group of the function directory that
    // the set's owner already keeps.
    *group = owner_group;
    return true;
  }
  *group = 0;
  if (cert_util_add_target_dir(function_path, set.uid, 0) != 0) {
    warn("Cannot create path %s: %s", function_path, "cannot create dir");
    return false;
  }
  return true;
}

}  // namespace

const char *system_error_text(int errnum, char (&buf)[kErrorTextSize]) {
  buf[0] = '\0';
  return error_text_from(strerror_r(errnum, buf, sizeof buf), errnum, buf);
}

void provision_set_directory(const cert_set &set, const char *function_path) {
  CharPtr set_dir(g_strconcat(cert_util_get_cert_root_path(), set.path, nullptr));
  gid_t group = 0;
  if (!prepare_function_directory(set, function_path, &group)) return;

  char text[kErrorTextSize];
  if (mkdir(set_dir.get(), kSetDirMode) != 0 && errno != EEXIST) {
    int err = errno;
    report(kCodeFailure, "Failed to create directory '%s': %s", set_dir.get(),
           system_error_text(err, text));
    return;
  }
  // The owner is handed over through a descriptor of the directory itself:
  // a symbolic link or any other file in its place (left there by whoever
  // can write the function directory) is refused instead of followed, so
  // no file outside the set directory changes owner.
  ScopedFd dir(open(set_dir.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    int err = errno;
    report(kCodeFailure, "Failed to create directory '%s': %s", set_dir.get(),
           system_error_text(err, text));
    return;
  }
  if (fchown(dir.get(), set.uid, group) != 0) {
    int err = errno;
    report(kCodeFailure, "Failed to set ownership on directory '%s': %s",
           set_dir.get(), system_error_text(err, text));
  }
}

}  // namespace rr
