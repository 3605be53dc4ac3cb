// Messages of the certificate service, in memory and on the wire.
//
// In memory a message is the public cert_msg (a NULL-terminated table of
// operations, each a NULL-terminated table of parameters) at the start of a
// private record that owns everything. A parameter is an identifier chosen
// by the sender (the switch request uses 0 = certificate id, 1 = enable flag,
// 2 = set path) and a value that is either a 32-bit integer or a byte string.
//
// On the wire, over a Unix-domain stream socket, a message is a 4-byte
// big-endian length followed by that many bytes of a serialised GVariant of
// type "(iaa(iv))":
//   i          the kind of message (5: switch certificates)
//   aa(iv)     the operations; each operation is its parameters, each
//              parameter (identifier, value) with a value of type "i" or
//              "ay" (ids and paths are byte strings, not necessarily UTF-8,
//              and hold no NUL byte)
// The GVariant is in host byte order: client and service run on the same
// machine. A body longer than kMaxMessage is refused without being read.
// One connection carries one request and its reply, which has the request's
// kind and one operation whose parameter 0 is 1 when every switch was
// applied and 0 otherwise.
#ifndef RIRAREDARI_PLATFORM_CERTMSG_WIRE_H
#define RIRAREDARI_PLATFORM_CERTMSG_WIRE_H

#include <glib.h>
#include <stdint.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "platform/certmsg.h"

// A parameter of an operation (opaque to the library).
struct cert_prm {
  int id = 0;
  bool is_int = true;
  gint32 number = 0;
  std::string bytes;
};

namespace rr_platform::wire {

inline constexpr int kKindSwitch = 5;
inline constexpr int kParamId = 0;
inline constexpr int kParamEnable = 1;
inline constexpr int kParamPath = 2;
inline constexpr int kParamResult = 0;
inline constexpr uint32_t kMaxMessage = 16u * 1024 * 1024;
inline constexpr const char kVariantType[] = "(iaa(iv))";

// A new empty message of |kind|; free with message_free (cert_msg_destroy).
cert_msg *message_new(int kind);
void message_free(cert_msg *msg);
int message_kind(const cert_msg *msg);
// Appends an operation made of |params| (copied).
void message_add_op(cert_msg *msg, const std::vector<cert_prm> &params);
size_t message_op_count(const cert_msg *msg);
// The parameter |id| of |op|, or NULL.
const cert_prm *op_param(const cert_op *op, int id);

// The length prefix followed by the serialised message.
std::string message_frame(const cert_msg *msg);
// Parses a message body (without the prefix); NULL when it is not a
// well-formed message of the type above.
cert_msg *message_parse(const char *data, size_t length);

// The address of the service socket at |path|; false when |path| is empty
// or too long for a socket address.
bool socket_address(const std::string &path, struct sockaddr_un *address);

// Collects one length-prefixed frame from a non-blocking descriptor.
class FrameReader {
 public:
  enum Result { kMore, kComplete, kClosed, kTooLarge, kError };
  // |limit|: the longest body accepted; a longer announced one is kTooLarge
  // before any of it is read.
  explicit FrameReader(uint32_t limit = kMaxMessage) : limit_(limit) {}
  // Reads what is available. kMore: would block, call again when readable;
  // kClosed: the peer closed before the frame was complete.
  Result read_from(int fd);
  // True once any byte of a frame has arrived.
  bool started() const { return header_have_ > 0; }
  const std::string &body() const { return body_; }

 private:
  unsigned char header_[4] = {0, 0, 0, 0};
  size_t header_have_ = 0;
  uint32_t expected_ = 0;
  uint32_t limit_;
  std::string body_;
};

}  // namespace rr_platform::wire

#endif
