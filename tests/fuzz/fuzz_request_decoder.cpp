// Fuzzes what the certificate service does with the bytes a peer sends
// before it trusts any of them: collecting one length-prefixed frame from
// the socket, and turning the frame's body into a message.
//
// Invariants:
//   - neither step crashes or leaks, whatever the bytes or where they stop;
//   - a body that parses is exactly the serialised form of the message it
//     gave: framing that message again yields the same bytes, so no two
//     inputs mean the same request and nothing is silently dropped;
//   - every parameter of a parsed message is an integer or a byte string
//     without NUL, so ids and paths reach the service as they were sent.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "certmsg/wire.h"
#include "fuzz_common.h"

namespace wire = rr_platform::wire;

namespace {

[[noreturn]] void broken(const char *what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check_body(const char *data, size_t size) {
  cert_msg *msg = wire::message_parse(data, size);
  if (msg == nullptr) return;
  size_t ops = 0;
  for (cert_op **op = msg->ops; *op != nullptr; ++op, ++ops) {
    if ((*op)->prms == nullptr) broken("an operation without a parameter table");
    for (cert_prm **p = (*op)->prms; *p != nullptr; ++p) {
      if (!(*p)->is_int && (*p)->bytes.find('\0') != std::string::npos)
        broken("a byte-string parameter holding NUL");
      if (wire::op_param(*op, (*p)->id) == nullptr) broken("op_param misses a parameter");
    }
  }
  if (ops != wire::message_op_count(msg)) broken("operation count disagrees with the table");
  std::string frame = wire::message_frame(msg);
  wire::message_free(msg);
  if (frame.size() < 4 || frame.compare(4, std::string::npos, data, size) != 0)
    broken("a parsed body is not the serialised form of its message");
}

// The input as the byte stream of one connection, the peer closing after it.
void check_stream(const uint8_t *data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(fds[1]);
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  wire::FrameReader reader;
  wire::FrameReader::Result r;
  do {
    r = reader.read_from(fds[0]);
  } while (r == wire::FrameReader::kMore);
  close(fds[0]);
  if (r == wire::FrameReader::kComplete) {
    if (reader.body().size() + 4 > size) broken("a frame longer than the bytes sent");
    check_body(reader.body().data(), reader.body().size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  rr_fuzz::install_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Socket buffers hold a few hundred kilobytes; longer inputs only test
  // the body parser.
  if (size <= 64 * 1024) check_stream(data, size);
  check_body(reinterpret_cast<const char *>(data), size);
  return 0;
}
