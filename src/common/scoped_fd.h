// Owner of a file descriptor: closed when it goes out of scope, unless it
// was closed explicitly to see the result.
#ifndef RIRAREDARI_COMMON_SCOPED_FD_H
#define RIRAREDARI_COMMON_SCOPED_FD_H

#include <unistd.h>

#include <utility>

namespace rr {

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd &) = delete;
  ScopedFd &operator=(const ScopedFd &) = delete;
  ~ScopedFd() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; the result of close(2), 0 when nothing was open.
  int close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_;
};

}  // namespace rr

#endif
