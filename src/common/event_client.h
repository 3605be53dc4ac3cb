// The event client sets: the sets of the device's event clients, which use
// every CA certificate of the inventory. A set is one when its path holds
// one of the event client function paths anywhere, as a plain substring, so
// event/client/https counts while event/server/http does not. Set creation
// and the CA policy both decide with this one test.
#ifndef RIRAREDARI_COMMON_EVENT_CLIENT_H
#define RIRAREDARI_COMMON_EVENT_CLIENT_H

#include <cstring>

namespace rr {

// The event client function paths, in the order in which they are tried.
inline constexpr const char *kEventClientPaths[] = {
    "event/client/http",
    "event/client/smtp",
    "event/client/ftp",
};

// 1 when |path| (a set path or a function path) contains one of the event
// client function paths, else 0. A NULL path is no event client path.
inline int is_event_client_path(const char *path) {
  if (path == nullptr) return 0;
  for (const char *function_path : kEventClientPaths) {
    if (std::strstr(path, function_path) != nullptr) return 1;
  }
  return 0;
}

}  // namespace rr

#endif
