// libcert.so.1: switches a certificate on or off for a set path so that a
// person can see it:
//   - the set directory (certificate root + set path) holds one entry per
//     switched-on certificate, a file named "<encoded id>.cert" whose content
//     is the id followed by a newline (the encoding is the key-file one, so
//     any id, even "." or one holding "/", makes a single plain file name);
//   - every switch appends one line to the switch log:
//       <UTC time> on|off id="<id>" set="<set path>" ok|failed
//     with id and path escaped like C strings, so no id can start a line of
//     its own.
// Nothing outside the root is ever touched: the set path is walked component
// by component without following links.
#include "platform/cert.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/api.h"
#include "common/safe_dir.h"
#include "common/settings.h"
#include "glibutils/id_encoding.h"

using rr_platform::Fd;

namespace {

std::string entry_name(const char *id) {
  char *encoded = rr_platform::id_encode(id);
  std::string name = std::string(encoded) + ".cert";
  g_free(encoded);
  return name;
}

bool write_all(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool switch_on(int dirfd, const char *id) {
  std::string name = entry_name(id);
  // Written beside the entry and renamed into place, so a reader never sees
  // a half-written entry.
  // The directory belongs to the set's owner, who may have left anything at
  // that name (a link, a named pipe): it is removed, and the entry is
  // written only into a file this call creates itself.
  std::string temp = "." + name + ".tmp";
  if (unlinkat(dirfd, temp.c_str(), 0) != 0 && errno != ENOENT) return false;
  Fd fd(openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!fd.valid()) return false;
  std::string content = std::string(id) + "\n";
  bool ok = write_all(fd.get(), content.data(), content.size());
  fd.reset();
  if (ok) ok = renameat(dirfd, temp.c_str(), dirfd, name.c_str()) == 0;
  if (!ok) unlinkat(dirfd, temp.c_str(), 0);
  return ok;
}

bool switch_off(int dirfd, const char *id) {
  std::string name = entry_name(id);
  // An entry that is not there is already switched off.
  return unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT;
}

bool log_switch(bool enable, const char *id, const char *set_path, bool applied) {
  g_autoptr(GDateTime) now = g_date_time_new_now_utc();
  g_autofree char *stamp = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S.%fZ");
  g_autofree char *escaped_id = g_strescape(id, nullptr);
  g_autofree char *escaped_path = g_strescape(set_path, nullptr);
  g_autofree char *line = g_strdup_printf("%s %s id=\"%s\" set=\"%s\" %s\n", stamp,
                                          enable ? "on" : "off", escaped_id, escaped_path,
                                          applied ? "ok" : "failed");

  // One write per line on an O_APPEND descriptor: lines of processes that
  // switch at the same time do not interleave.
  Fd fd(open(rr_platform::setting_switch_log(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
  return fd.valid() && write_all(fd.get(), line, strlen(line));
}

int apply(bool enable, const char *id, const char *set_path) {
  if (id == nullptr || set_path == nullptr) return -1;
  Fd dir = rr_platform::open_dir_below_root(set_path);
  bool applied;
  if (dir.valid())
    applied = enable ? switch_on(dir.get(), id) : switch_off(dir.get(), id);
  else
    // A set whose directory is gone (a teardown removes it before the
    // switch-off commit) has nothing switched on any more.
    applied = !enable && errno == ENOENT;
  bool logged = log_switch(enable, id, set_path, applied);
  return applied && logged ? 0 : -1;
}

}  // namespace

// 0 when the certificate |id| is switched on for |set_path| and the switch is
// logged; non-zero otherwise (the set directory missing or reached only
// through a link, an entry that could not be written, the log unwritable).
RR_PLATFORM_API int cert_enable(const char *id, const char *set_path) {
  return apply(true, id, set_path);
}

// 0 when the certificate |id| is switched off for |set_path| (also when it
// was not on, or the set directory is gone) and the switch is logged;
// non-zero otherwise.
RR_PLATFORM_API int cert_disable(const char *id, const char *set_path) {
  return apply(false, id, set_path);
}
