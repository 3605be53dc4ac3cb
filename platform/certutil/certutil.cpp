// libcertutil.so.1: locations, the configuration lock, type names, error
// recording, portable names, set directories below the certificate root and
// the system ids.
#include "platform/certutil.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <utility>
#include <mutex>
#include <string>
#include <vector>

#include "common/api.h"
#include "common/safe_dir.h"
#include "common/settings.h"

using rr_platform::Fd;

namespace {

// ---- error recording ----------------------------------------------------------

std::mutex g_error_mutex;
int g_error_code = 0;
char *g_error_message = nullptr;

// ---- lock ---------------------------------------------------------------------

// Descriptors this library holds a lock on, with the file they lock, so that
// locking again through a handle that already holds the lock is recognised
// (a second descriptor on the same file would wait for the first forever).
struct HeldLock {
  dev_t dev;
  ino_t ino;
};
std::mutex g_lock_mutex;
std::map<int, HeldLock> g_held;

constexpr long kLockPollMs = 10;

// ---- ids ----------------------------------------------------------------------

uid_t uid_by_name(const char *name, uid_t fallback) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd *found = nullptr;
  while (getpwnam_r(name, &pw, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  return found != nullptr ? found->pw_uid : fallback;
}

gid_t gid_by_name(const char *name, gid_t fallback) {
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct group gr;
  struct group *found = nullptr;
  while (getgrnam_r(name, &gr, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  return found != nullptr ? found->gr_gid : fallback;
}

}  // namespace

// ---- locations and names --------------------------------------------------------

RR_PLATFORM_API const char *cert_util_get_cert_set_conf_full(void) {
  return rr_platform::setting_cert_set_conf();
}

RR_PLATFORM_API const char *cert_util_get_properties_conf_full(void) {
  return rr_platform::setting_properties_conf();
}

RR_PLATFORM_API const char *cert_util_get_cert_root_path(void) {
  return rr_platform::setting_cert_root();
}

RR_PLATFORM_API const char *cert_util_type_cert(void) {
  return rr_platform::setting_name("CERT_TYPE_CERT", "cert");
}

RR_PLATFORM_API const char *cert_util_type_ca(void) {
  return rr_platform::setting_name("CERT_TYPE_CA", "ca");
}

RR_PLATFORM_API const char *cert_util_type_trusted(void) {
  return rr_platform::setting_name("CERT_TYPE_TRUSTED", "trusted");
}

// ---- lock -------------------------------------------------------------------------

// Takes an exclusive lock on the lock file that belongs to the configuration
// at |path|. A second locker waits up to CERT_LOCK_TIMEOUT_MS and is then
// refused. The handle is the descriptor of the lock file.
RR_PLATFORM_API int cert_util_lock(int *handle, const char *path) {
  if (handle == nullptr || path == nullptr) return -1;
  const char *lock_path = rr_platform::setting_lock_file(path);

  std::lock_guard<std::mutex> guard(g_lock_mutex);
  if (*handle >= 0) {
    auto held = g_held.find(*handle);
    if (held != g_held.end()) {
      struct stat st;
      struct stat by_handle;
      if (stat(lock_path, &st) == 0 && fstat(*handle, &by_handle) == 0 &&
          st.st_dev == held->second.dev && st.st_ino == held->second.ino &&
          by_handle.st_dev == st.st_dev && by_handle.st_ino == st.st_ino) {
        return 0;  // this handle already holds exactly this lock
      }
      // The handle holds another lock; overwriting it would lose that one.
      return -1;
    }
  }

  Fd fd(open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660));
  if (!fd.valid()) return -1;
  long timeout_ms =
      rr_platform::setting_milliseconds("CERT_LOCK_TIMEOUT_MS", rr_platform::kLockTimeoutMsDefault);
  gint64 deadline = g_get_monotonic_time() + timeout_ms * 1000;
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return -1;
    gint64 now = g_get_monotonic_time();
    if (now >= deadline) return -1;
    g_usleep(std::min<gint64>(kLockPollMs * 1000, deadline - now));
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -1;
  g_held[fd.get()] = HeldLock{st.st_dev, st.st_ino};
  *handle = fd.release();
  return 0;
}

// Releases a lock taken with cert_util_lock. A negative handle holds no lock
// and is accepted without effect; a descriptor this library did not lock is
// left alone and refused.
RR_PLATFORM_API int cert_util_unlock(int handle) {
  if (handle < 0) return 0;
  std::lock_guard<std::mutex> guard(g_lock_mutex);
  auto held = g_held.find(handle);
  if (held == g_held.end()) return -1;
  g_held.erase(held);
  flock(handle, LOCK_UN);
  return close(handle) == 0 ? 0 : -1;
}

// ---- error recording ---------------------------------------------------------------

RR_PLATFORM_API int cert_util_error_code(void) {
  std::lock_guard<std::mutex> guard(g_error_mutex);
  return g_error_code;
}

RR_PLATFORM_API void cert_util_error_code_msg(int code, char *msg) {
  std::lock_guard<std::mutex> guard(g_error_mutex);
  g_free(g_error_message);
  g_error_code = code;
  g_error_message = msg;
}

RR_PLATFORM_API const char *cert_util_error_msg(void) {
  std::lock_guard<std::mutex> guard(g_error_mutex);
  return g_error_message;
}

RR_PLATFORM_API void cert_util_error_clear(void) {
  std::lock_guard<std::mutex> guard(g_error_mutex);
  g_free(g_error_message);
  g_error_message = nullptr;
  g_error_code = 0;
}

RR_PLATFORM_API GPtrArray *cert_util_ptr_array_destroy(GPtrArray *array) {
  if (array == nullptr) return nullptr;
  for (guint i = 0; i < array->len; ++i) g_free(g_ptr_array_index(array, i));
  // The elements are gone; an element free function of the array must not
  // see them again.
  g_ptr_array_set_free_func(array, nullptr);
  g_ptr_array_free(array, TRUE);
  return nullptr;
}

// ---- portable names ------------------------------------------------------------------

// A single file name from the portable character set: letters, digits, ".",
// "_" and "-", not starting with "-", never "." or "..", at most NAME_MAX.
RR_PLATFORM_API int cert_util_is_posix_portable_filename(const char *s) {
  if (s == nullptr || *s == '\0' || *s == '-') return 0;
  if (std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0) return 0;
  size_t length = 0;
  for (const char *p = s; *p != '\0'; ++p, ++length) {
    char c = *p;
    if (!g_ascii_isalnum(c) && c != '.' && c != '_' && c != '-') return 0;
  }
  return length <= 255 ? 1 : 0;
}

// ---- directories below the root --------------------------------------------------------

// Non-zero when |dir| is a directory below the root, reached without passing
// through a symbolic link.
RR_PLATFORM_API int cert_util_target_dir_exists(const char *dir) {
  return rr_platform::open_dir_below_root(dir).valid() ? 1 : 0;
}

// Owner and group of the directory |dir| itself (a link is never followed:
// a link in its place is not a directory and fails).
RR_PLATFORM_API int cert_util_target_dir_get_owner(const char *dir, uid_t *uid, gid_t *gid) {
  if (uid == nullptr || gid == nullptr) return -1;
  std::string last;
  Fd parent = rr_platform::open_parent_below_root(dir, &last);
  if (!parent.valid()) return -1;
  struct stat st;
  if (fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return -1;
  *uid = st.st_uid;
  *gid = st.st_gid;
  return 0;
}

// Creates |dir| below the root with mode 0750, owned by |uid|, and every
// missing directory on the way likewise. Directories that exist already are
// passed through but left as they are; the last one must then belong to
// |uid|. A symbolic link on the way refuses the call. |flags| is reserved
// and ignored.
RR_PLATFORM_API int cert_util_add_target_dir(const char *dir, uid_t uid, int flags) {
  (void)flags;
  std::vector<std::string> parts;
  if (!rr_platform::split_relative(dir, &parts)) return -1;
  Fd current = rr_platform::open_root();
  if (!current.valid()) return -1;
  // Directories made by this call, each with its parent, so that a failure
  // further on takes them away again instead of leaving them to the caller.
  std::vector<std::pair<Fd, std::string>> made;
  auto undo = [&made] {
    int saved = errno;
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      unlinkat(it->first.get(), it->second.c_str(), AT_REMOVEDIR);
    }
    errno = saved;
    return -1;
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    const char *name = parts[i].c_str();
    bool created = mkdirat(current.get(), name, 0750) == 0;
    if (!created && errno != EEXIST) return undo();
    if (created) made.emplace_back(Fd(fcntl(current.get(), F_DUPFD_CLOEXEC, 0)), parts[i]);
    Fd next(openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return undo();  // a link, a file, or gone again
    if (created) {
      // The mode is set explicitly: the process umask must not narrow it.
      if (fchown(next.get(), uid, static_cast<gid_t>(-1)) != 0) return undo();
      if (fchmod(next.get(), 0750) != 0) return undo();
    } else if (i + 1 == parts.size()) {
      struct stat st;
      if (fstat(next.get(), &st) != 0 || st.st_uid != uid) {
        errno = EEXIST;
        return undo();
      }
    }
    current = std::move(next);
  }
  return 0;
}

// Removes the set directory |set_path| below the root with everything in it.
// Links inside are removed, never followed; a link on the way to it refuses
// the call. A directory that is already gone counts as removed.
RR_PLATFORM_API int cert_util_rm_target_dir(const char *set_path) {
  std::string last;
  Fd parent = rr_platform::open_parent_below_root(set_path, &last);
  if (!parent.valid()) return errno == ENOENT ? 0 : -1;
  if (rr_platform::remove_tree_at(parent.get(), last.c_str()) != 0) {
    return errno == ENOENT ? 0 : -1;
  }
  return 0;
}

// Sets the mode of the file at |path| itself. A symbolic link there is
// refused, never followed: the file was just written by the caller, and a
// link in its place was put there by someone else.
RR_PLATFORM_API int cert_util_set_mode_by_name(const char *path, mode_t mode) {
  if (path == nullptr) return -1;
  if (fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  if (errno != EOPNOTSUPP) return -1;
  // The C library answers EOPNOTSUPP both for a link and when it cannot do
  // the change without following (no /proc): tell the two apart, and change
  // anything that is no link through a descriptor of its own.
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  return fchmod(fd.get(), mode) == 0 ? 0 : -1;
}

// ---- system ids ------------------------------------------------------------------------

RR_PLATFORM_API uid_t cert_util_uid_root(void) {
  return uid_by_name(rr_platform::setting_name("CERT_ROOT_USER", "root"), 0);
}

RR_PLATFORM_API uid_t cert_util_uid_wsd(void) {
  return uid_by_name(rr_platform::setting_name("CERT_SERVICE_USER", "wsd"), 0);
}

RR_PLATFORM_API gid_t cert_util_gid_cert(void) {
  return gid_by_name(rr_platform::setting_name("CERT_GROUP", "certs"), 0);
}
