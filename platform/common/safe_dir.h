// Walking the certificate root without ever leaving it: paths below the root
// are split into components, ".." and absolute paths are refused, and every
// component is opened with O_NOFOLLOW | O_DIRECTORY relative to its parent,
// so a symbolic link anywhere on the way stops the walk.
#ifndef RIRAREDARI_PLATFORM_COMMON_SAFE_DIR_H
#define RIRAREDARI_PLATFORM_COMMON_SAFE_DIR_H

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace rr_platform {

// Owner of one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Splits |path|, relative to the certificate root, into its components.
// Empty and "." components are skipped. Refuses (false) NULL, an absolute
// path, a ".." component and a path without any component.
bool split_relative(const char *path, std::vector<std::string> *components);

// Opens the certificate root directory. Links inside the configured root
// path itself are followed: that path is configuration, not input.
Fd open_root();

// Opens the directory |components|[0, count) below |dirfd|, one component at
// a time, never following a link. Invalid Fd (errno set) on failure.
Fd open_below(int dirfd, const std::vector<std::string> &components, size_t count);

// Opens the directory |path| below the certificate root (split_relative,
// then open_below from open_root). Invalid Fd (errno set, EINVAL for a path
// split_relative refuses) on failure.
Fd open_dir_below_root(const char *path);

// Opens the parent of the last component of |path| below the certificate
// root; that last component goes to |last|. Fails like open_dir_below_root.
Fd open_parent_below_root(const char *path, std::string *last);

// Removes |name| below |dirfd|: a directory recursively, anything else
// (including a symbolic link, which is never followed) with unlink.
// 0 on success, -1 with errno set.
int remove_tree_at(int dirfd, const char *name);

}  // namespace rr_platform

#endif
