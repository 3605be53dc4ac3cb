/*
 * Turns paths relative to the certificate root into directory descriptors and deletes trees
 * through them. A path is split as text, then the root is opened, then the components one by one.
 * Deletion is a mutual recursion: one function removes an entry, the other empties a directory by
 * handing its entries back.
 */
#include "common/safe_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "common/settings.h"

namespace rr_platform {

bool split_relative(const char *path, std::vector<std::string> *components) {
  components->clear();
  if (path == nullptr || path[0] == '/') return false;
  const char *p = path;
  while (*p != '\0') {
    const char *slash = std::strchr(p, '/');
    size_t length = slash != nullptr ? static_cast<size_t>(slash - p) : std::strlen(p);
    std::string part(p, length);
    if (part == "..") return false;
    // "a//./b/" gives "a" and "b", but "a/../b" is refused even though it would stay below the
    // root. After a refusal |components| may hold the earlier parts.
    if (!part.empty() && part != ".") components->push_back(std::move(part));
    p += length;
    if (*p == '/') ++p;
  }
  return !components->empty();
}

Fd open_root() {
  return Fd(open(setting_cert_root(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Fd open_below(int dirfd, const std::vector<std::string> &components, size_t count) {
  // Walking on a duplicate leaves |dirfd| open for its owner; a |count| of 0 returns just that
  // duplicate.
  Fd current(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < count && current.valid(); ++i) {
    // openat runs before reset closes the old descriptor, so the parent is still open during the
    // lookup.
    current.reset(openat(current.get(), components[i].c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

namespace {

// The components of |path| and the open certificate root, ready for
// open_below.
Fd split_below_root(const char *path, std::vector<std::string> *parts) {
  if (!split_relative(path, parts)) {
    errno = EINVAL;
    return Fd();
  }
  return open_root();
}

}  // namespace

Fd open_dir_below_root(const char *path) {
  std::vector<std::string> parts;
  Fd root = split_below_root(path, &parts);
  if (!root.valid()) return Fd();
  return open_below(root.get(), parts, parts.size());
}

Fd open_parent_below_root(const char *path, std::string *last) {
  std::vector<std::string> parts;
  Fd root = split_below_root(path, &parts);
  if (!root.valid()) return Fd();
  *last = parts.back();
  // For "a/b/c" this opens "a/b" and |last| is "c"; for "c" alone the parent is the root itself.
  return open_below(root.get(), parts, parts.size() - 1);
}

namespace {

// Empties the directory open as |dirfd| (taken over), depth first.
int empty_directory(int dirfd) {
  DIR *dir = fdopendir(dirfd);
  if (dir == nullptr) {
    int saved = errno;
    close(dirfd);
    errno = saved;
    return -1;
  }
  int result = 0;
  // Entries are collected first: removing while reading would make readdir
  // skip entries on some file systems.
  std::vector<std::string> names;
  while (struct dirent *entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  for (const std::string &name : names) {
    // |dirfd| now belongs to the stream and stays usable until closedir. One failed entry does not
    // stop the rest.
    if (remove_tree_at(dirfd, name.c_str()) != 0 && errno != ENOENT) result = -1;
  }
  int saved = errno;
  closedir(dir);
  errno = saved;
  return result;
}

}  // namespace

int remove_tree_at(int dirfd, const char *name) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dirfd, name, 0);
  int child = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (child < 0) return -1;
  // Something swapped in between the two looks is not descended into.
  struct stat opened;
  if (fstat(child, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    close(child);
    errno = EAGAIN;
    return -1;
  }
  // |child| is closed by this call even when it fails, so closing it here would be a double close.
  if (empty_directory(child) != 0) return -1;
  return unlinkat(dirfd, name, AT_REMOVEDIR);
}

}  // namespace rr_platform
