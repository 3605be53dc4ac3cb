// Regenerating the cert-set configuration from the registry after a commit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <glib.h>

#include <string>
#include <string_view>

#include "commit/commit.h"
#include "common/glib_ptr.h"
#include "common/list_kinds.h"
#include "common/report.h"
#include "common/scoped_fd.h"
#include "platform/certutil.h"
#include "platform/glib_utils.h"
#include "registry/registry.h"

namespace rr {

namespace {

// The location is the certificate utility library's and may change between
// calls (it follows its settings), so it is asked for at each use.
const char *conf_path() { return cert_util_get_cert_set_conf_full(); }

constexpr mode_t kConfMode = 0660;

// Writes the registered set |set| as the group named by its name, keys in
// the order path, cert, ca, trusted, uid. Returns 1 when a list id cannot be
// encoded.
int write_set(GKeyFile *key_file, const cert_set *set) {
  const char *group = set->name;
  // A registered set always has a path; g_key_file_set_string would refuse
  // a NULL value with a critical warning.
  if (set->path != nullptr)
    g_key_file_set_string(key_file, group, "path", set->path);
  for (const ListKindInfo &kind : kListKinds) {
    if (write_encoded_list(list_of(set, kind), key_file, group, kind.key) != 0)
      return 1;
  }
  // The 32-bit uid goes in as the key file's (signed) integer; a uid with
  // the top bit set therefore stands as a negative number and reads back
  // unchanged.
  g_key_file_set_integer(key_file, group, "uid", static_cast<gint>(set->uid));
  return 0;
}

// What the last successful rewrite of this process left on disk. A rewrite
// first reads the current file back, which at 10,000 sets costs as much as
// building the new text. When the file still holds exactly the text written
// last (checked byte for byte, which costs a small part of a parse), the
// reader's verdict on it is known, and so is everything a read keeps of it
// once its groups are removed: the lines above the first group. Only those
// are parsed then. Any other file is read in full.
struct WrittenFile {
  bool valid = false;
  std::string path;
  std::string text;
  std::size_t top_length = 0;  // comment and blank lines above the first group
};

WrittenFile written;

// The length of the leading lines of |text| that the key-file reader files
// above the first group: blank lines and comments (first non-blank
// character '#').
std::size_t top_length(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t eol = text.find('\n', end);
    std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::size_t p = end;
    while (p < next && g_ascii_isspace(text[p])) ++p;
    if (p < next && text[p] != '#') break;
    end = next;
  }
  return end;
}

// Remembers |text| as the content of the file just rewritten, when a read of
// it is known to succeed: valid UTF-8 (the reader refuses anything else) and
// not blank (some versions of the reader refuse an empty file).
void remember_written(const char *path, std::string_view text) {
  written.valid = false;
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return;
  bool blank = true;
  for (std::size_t i = 0; blank && i < text.size(); ++i)
    blank = g_ascii_isspace(text[i]);
  if (blank) return;
  written.path = path;
  written.text.assign(text);
  written.top_length = top_length(text);
  written.valid = true;
}

// Fills |key_file| with what a read of the file would keep after its groups
// are removed, when the file still holds the text this process wrote last.
// Returns false when it may not: then it must be read in full.
bool load_known_file(GKeyFile *key_file, const char *path) {
  if (!written.valid || written.path != path) return false;
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) != written.text.size())
    return false;
  gchar *raw = nullptr;
  gsize raw_length = 0;
  if (!g_file_get_contents(path, &raw, &raw_length, nullptr)) return false;
  CharPtr current(raw);
  if (std::string_view(current.get(), raw_length) != written.text) return false;
  if (written.top_length == 0) return true;
  return g_key_file_load_from_data(key_file, written.text.data(),
                                   written.top_length, G_KEY_FILE_KEEP_COMMENTS,
                                   nullptr) != FALSE;
}

// Sets |error| in GLib's file-error domain for the failed system call whose
// errno is |saved_errno|, naming |path| (and |to|, the target of a rename)
// the way GLib's own messages do. Returns false, the result of the failed
// step.
bool set_file_error(GError **error, int saved_errno, const char *format_head,
                    const char *path, const char *to = nullptr) {
  CharPtr shown(g_filename_display_name(path));
  CharPtr shown_to(to != nullptr ? g_filename_display_name(to) : nullptr);
  if (to != nullptr)
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno),
                "%s “%s” to “%s”: %s", format_head, shown.get(), shown_to.get(),
                g_strerror(saved_errno));
  else
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno),
                "%s “%s”: %s", format_head, shown.get(), g_strerror(saved_errno));
  return false;
}

// Writes all of |data| to |fd|, resuming after interruptions and short
// writes.
bool write_all(int fd, const char *data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces the file at |path| with |data| through the temporary file
// |path|.tmp: written completely, flushed to disk and renamed over |path|, so
// that a reader, or a process killed at any moment, sees either the old or
// the new complete file, never a partial one. The temporary name is fixed,
// not random: every writer holds the configuration lock for its whole run,
// so no two rewrites share it, and a rewrite killed before its rename leaves
// at most this one file, which the next rewrite removes first. Whatever
// stands at that name is removed as such (a link there is removed, never
// followed), and the new file is created exclusively, never through a link.
// On failure the temporary file is gone again and |error| says why.
bool replace_file(const char *path, const char *data, std::size_t length,
                  mode_t mode, GError **error) {
  const std::string temp = std::string(path) + ".tmp";
  if (unlink(temp.c_str()) != 0 && errno != ENOENT)
    return set_file_error(error, errno, "Failed to remove file", temp.c_str());
  ScopedFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   mode));
  if (!fd.valid())
    return set_file_error(error, errno, "Failed to create file", temp.c_str());
  // From here on the temporary file is ours and goes again on failure.
  auto fail = [&](const char *head, const char *to = nullptr) {
    const int saved_errno = errno;
    fd.close();
    unlink(temp.c_str());
    return set_file_error(error, saved_errno, head, temp.c_str(), to);
  };
  if (!write_all(fd.get(), data, length) || fsync(fd.get()) != 0)
    return fail("Failed to write file");
  if (fd.close() != 0) return fail("Failed to close file");
  if (rename(temp.c_str(), path) != 0) return fail("Failed to rename file", path);
  return true;
}

// Reads the current file with its comments and removes every group, leaving
// only the lines above the first group. Returns 1 after reporting a failure.
int load_and_clear(GKeyFile *key_file) {
  ScopedError error;
  if (!g_key_file_load_from_file(key_file, conf_path(), G_KEY_FILE_KEEP_COMMENTS,
                                 error.out())) {
    report(kCodeFailure, "Failed to open file '%s', %d %s", conf_path(),
           error->code, error->message);
    return 1;
  }

  // Removing a group costs time in proportion to the groups ahead of it, so
  // they go last to first; the resulting file is the same.
  gsize group_count = 0;
  StrvPtr groups(g_key_file_get_groups(key_file, &group_count));
  for (gsize i = group_count; i-- > 0;) {
    if (!g_key_file_remove_group(key_file, groups.get()[i], error.out())) {
      report(kCodeFailure, "Failed to clear file '%s', %d %s", conf_path(),
             error->code, error->message);
      return 1;
    }
  }
  return 0;
}

}  // namespace

int write_encoded_list(char **list, GKeyFile *key_file, const char *group,
                       const char *key) {
  if (list == nullptr) return 0;
  const gsize length = g_strv_length(list);
  StrvPtr encoded(g_new0(char *, length + 1));
  for (gsize i = 0; i < length; ++i) {
    encoded.get()[i] = keyfile_encode(list[i]);
    if (encoded.get()[i] == nullptr) return 1;
  }
  g_key_file_set_string_list(key_file, group, key,
                             const_cast<const gchar *const *>(encoded.get()),
                             length);
  return 0;
}

int save_configuration() {
  if (registry.set_table == nullptr) return 1;

  KeyFilePtr key_file(g_key_file_new());
  if (!load_known_file(key_file.get(), conf_path())) {
    key_file.reset(g_key_file_new());
    if (load_and_clear(key_file.get()) != 0) return 1;
  }
  // From here on the file may change: it is remembered again only once it
  // has been rewritten completely.
  written.valid = false;

  GHashTableIter iter;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, registry.set_table);
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    // An id that cannot be stored stops the rewrite before the file is
    // touched; the caller sees the failure in the result only.
    if (write_set(key_file.get(), static_cast<const cert_set *>(value)) != 0)
      return 1;
  }

  ScopedError error;
  gsize length = 0;
  CharPtr data(g_key_file_to_data(key_file.get(), &length, error.out()));
  if (error) {
    report(kCodeFailure, "Failed to convert file to data, %d %s", error->code,
           error->message);
    return 1;
  }

  // The new text replaces the file as a whole (see replace_file). The
  // outcome is judged after mode and ownership have been applied.
  ScopedError write_error;
  replace_file(conf_path(), data.get(), length, kConfMode, write_error.out());

  if (cert_util_set_mode_by_name(conf_path(), kConfMode) != 0) return 1;

  // Written by root, the file belongs to the service user; otherwise to the
  // writing user. Either way the certificate group may use it. After a failed
  // write the path may hold anything, even a link planted by whoever can
  // write the directory: the owner is set on what stands at the path itself,
  // never on a link's target.
  const uid_t owner =
      getuid() == cert_util_uid_root() ? cert_util_uid_wsd() : getuid();
  if (fchownat(AT_FDCWD, conf_path(), owner, cert_util_gid_cert(),
               AT_SYMLINK_NOFOLLOW) < 0)
    report(kCodeFailure, "Failed to chown file '%s'", conf_path());

  if (write_error) {
    report(kCodeFailure, "Failed to write file '%s', %d %s", conf_path(),
           write_error->code, write_error->message);
    return 1;
  }
  remember_written(conf_path(), std::string_view(data.get(), length));
  return 0;
}

}  // namespace rr
