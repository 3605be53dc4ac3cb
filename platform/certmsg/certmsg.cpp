// libcertmsgC.so: the client side of the certificate service. A request is
// built in memory (wire.h), sent over the service's Unix-domain socket
// (CERT_SERVICE_SOCKET) on a connection of its own, and the answer read back
// into a reply message. Both sends give up after CERT_SERVICE_TIMEOUT_MS for
// the whole exchange instead of waiting for a service that does not answer.
#include "platform/certmsg.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "certmsg/wire.h"
#include "common/api.h"
#include "common/safe_dir.h"
#include "common/settings.h"

namespace wire = rr_platform::wire;
using rr_platform::Fd;

namespace {

constexpr gint64 kConnectRetryUs = 10 * 1000;
// An answer is one operation with one parameter, a few dozen bytes. A
// longer one is no answer of the service and is not collected.
constexpr uint32_t kMaxReply = 64 * 1024;

// One request/reply exchange on a non-blocking socket. step() goes as far as
// it can without blocking and says what it waits for; the two send calls
// differ only in how they wait (poll, or sources on a main context).
class Exchange {
 public:
  enum Wait { kReadable, kWritable, kRetryLater, kDone, kFailed };

  Exchange(const cert_msg *request, const char *socket_path)
      : out_(wire::message_frame(request)), path_(socket_path) {
    deadline_ = g_get_monotonic_time() +
                static_cast<gint64>(rr_platform::setting_service_timeout_ms()) * 1000;
  }

  gint64 deadline() const { return deadline_; }
  int fd() const { return fd_.get(); }

  Wait step() {
    for (;;) {
      switch (phase_) {
        case kConnect: {
          Wait w = connect_once();
          if (w != kDone) return w;
          phase_ = kSend;
          break;
        }
        case kSend: {
          while (sent_ < out_.size()) {
            ssize_t n = send(fd_.get(), out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
            if (n < 0) {
              if (errno == EINTR) continue;
              if (errno == EAGAIN || errno == EWOULDBLOCK) return kWritable;
              return fail();
            }
            sent_ += static_cast<size_t>(n);
          }
          phase_ = kReceive;
          break;
        }
        case kReceive: {
          wire::FrameReader::Result r = reader_.read_from(fd_.get());
          if (r == wire::FrameReader::kMore) return kReadable;
          if (r != wire::FrameReader::kComplete) return fail();
          reply_ = wire::message_parse(reader_.body().data(), reader_.body().size());
          if (reply_ == nullptr) return fail();
          phase_ = kFinished;
          return kDone;
        }
        case kFinished:
          return kDone;
        case kBroken:
          return kFailed;
      }
    }
  }

  // The reply, handed over to the caller.
  cert_msg *take_reply() { return std::exchange(reply_, nullptr); }

  ~Exchange() { wire::message_free(reply_); }

 private:
  enum Phase { kConnect, kSend, kReceive, kFinished, kBroken };

  Wait fail() {
    phase_ = kBroken;
    fd_.reset();
    return kFailed;
  }

  Wait connect_once() {
    struct sockaddr_un address;
    if (!wire::socket_address(path_, &address)) return fail();
    fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_.valid()) return fail();
    while (connect(fd_.get(), reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0) {
      if (errno == EINTR) continue;
      // A full backlog: the service is busy, try again shortly.
      if (errno == EAGAIN) {
        fd_.reset();
        return kRetryLater;
      }
      return fail();
    }
    return kDone;
  }

  Phase phase_ = kConnect;
  Fd fd_;
  std::string out_;
  size_t sent_ = 0;
  std::string path_;
  wire::FrameReader reader_{kMaxReply};
  cert_msg *reply_ = nullptr;
  gint64 deadline_ = 0;
};

// Drives |exchange| to its end. |wait| blocks until the socket is ready for
// what step() asked (or the retry pause is over), at most |remaining|
// microseconds; false gives up. The two send calls differ only in |wait|.
template <typename WaitFn>
int run(Exchange &exchange, cert_msg **reply, WaitFn wait) {
  for (;;) {
    Exchange::Wait w = exchange.step();
    if (w == Exchange::kDone) {
      cert_msg *answer = exchange.take_reply();
      if (answer == nullptr) return -1;
      *reply = answer;
      return 0;
    }
    if (w == Exchange::kFailed) return -1;
    gint64 remaining = exchange.deadline() - g_get_monotonic_time();
    if (remaining <= 0) return -1;
    if (!wait(w, remaining)) return -1;
  }
}

// Waits with poll(2) on the calling thread.
int run_blocking(Exchange &exchange, cert_msg **reply) {
  return run(exchange, reply, [&exchange](Exchange::Wait w, gint64 remaining) {
    if (w == Exchange::kRetryLater) {
      g_usleep(std::min(remaining, kConnectRetryUs));
      return true;
    }
    struct pollfd p = {exchange.fd(), static_cast<short>(w == Exchange::kReadable ? POLLIN : POLLOUT), 0};
    int timeout_ms = static_cast<int>((remaining + 999) / 1000);
    return poll(&p, 1, timeout_ms) >= 0 || errno == EINTR;
  });
}

struct Wakeup {
  bool fired = false;
  bool timed_out = false;
};

gboolean on_ready(gint, GIOCondition, gpointer data) {
  static_cast<Wakeup *>(data)->fired = true;
  return G_SOURCE_REMOVE;
}

gboolean on_retry(gpointer data) {
  static_cast<Wakeup *>(data)->fired = true;
  return G_SOURCE_REMOVE;
}

gboolean on_deadline(gpointer data) {
  static_cast<Wakeup *>(data)->timed_out = true;
  return G_SOURCE_REMOVE;
}

struct SourceOwner {
  GSource *source;
  ~SourceOwner() {
    g_source_destroy(source);
    g_source_unref(source);
  }
};

// Waits by running |context|: the caller's own sources on it are dispatched
// meanwhile.
int run_on_context(Exchange &exchange, GMainContext *context, cert_msg **reply) {
  return run(exchange, reply, [&exchange, context](Exchange::Wait w, gint64 remaining) {
    Wakeup wakeup;
    GSource *ready;
    if (w == Exchange::kRetryLater) {
      ready = g_timeout_source_new(static_cast<guint>(kConnectRetryUs / 1000));
      g_source_set_callback(ready, on_retry, &wakeup, nullptr);
    } else {
      GIOCondition condition = w == Exchange::kReadable ? G_IO_IN : G_IO_OUT;
      ready = g_unix_fd_source_new(exchange.fd(),
                                   static_cast<GIOCondition>(condition | G_IO_HUP | G_IO_ERR));
      g_source_set_callback(ready, G_SOURCE_FUNC(on_ready), &wakeup, nullptr);
    }
    SourceOwner ready_owner{ready};
    SourceOwner deadline_owner{g_timeout_source_new(static_cast<guint>((remaining + 999) / 1000))};
    g_source_set_callback(deadline_owner.source, on_deadline, &wakeup, nullptr);
    g_source_attach(ready, context);
    g_source_attach(deadline_owner.source, context);
    while (!wakeup.fired && !wakeup.timed_out) g_main_context_iteration(context, TRUE);
    return wakeup.fired || !wakeup.timed_out;
  });
}

}  // namespace

// Creates an empty request of |kind| in *msg. 0, or -1 for a NULL |msg|.
RR_PLATFORM_API int cert_msg_init(cert_msg **msg, int kind) {
  if (msg == nullptr) return -1;
  *msg = wire::message_new(kind);
  return 0;
}

// Appends one switch operation: parameter |id_param| holds the certificate
// id, |flag_param| the enable flag, |path_param| the set path.
RR_PLATFORM_API int cert_msg_add_op(cert_msg *msg, int id_param, const char *id, int flag_param,
                                    int enable, int path_param, const char *set_path) {
  if (msg == nullptr || id == nullptr || set_path == nullptr) return -1;
  cert_prm id_prm;
  id_prm.id = id_param;
  id_prm.is_int = false;
  id_prm.bytes = id;
  cert_prm flag_prm;
  flag_prm.id = flag_param;
  flag_prm.number = enable;
  cert_prm path_prm;
  path_prm.id = path_param;
  path_prm.is_int = false;
  path_prm.bytes = set_path;
  wire::message_add_op(msg, {id_prm, flag_prm, path_prm});
  return 0;
}

RR_PLATFORM_API int cert_msg_no_ops(const cert_msg *msg) {
  if (msg == nullptr) return 0;
  return static_cast<int>(wire::message_op_count(msg));
}

// Sends |request| and waits, on the calling thread, for the answer. 0 with
// *reply filled (free it with cert_msg_destroy), or -1 when the service
// cannot be reached, does not answer in time or answers garbage.
RR_PLATFORM_API int cert_msg_send_req(cert_msg **reply, cert_msg *request) {
  if (reply == nullptr || request == nullptr) return -1;
  Exchange exchange(request, rr_platform::setting_service_socket());
  return run_blocking(exchange, reply);
}

// As cert_msg_send_req, but waits by running the thread-default main
// context, so that the caller's other sources keep being served. When that
// context belongs to another thread it cannot be run here; the call then
// waits like cert_msg_send_req.
RR_PLATFORM_API int cert_msg_send_req_mainloop(cert_msg **reply, cert_msg *request) {
  if (reply == nullptr || request == nullptr) return -1;
  Exchange exchange(request, rr_platform::setting_service_socket());
  g_autoptr(GMainContext) context = g_main_context_ref_thread_default();
  if (!g_main_context_acquire(context)) return run_blocking(exchange, reply);
  int result = run_on_context(exchange, context, reply);
  g_main_context_release(context);
  return result;
}

// The integer value of a parameter; 0 for NULL or a parameter that holds a
// byte string.
RR_PLATFORM_API int cert_prm_get_int(const cert_prm *prm) {
  if (prm == nullptr || !prm->is_int) return 0;
  return prm->number;
}

RR_PLATFORM_API void cert_msg_destroy(cert_msg *msg) { wire::message_free(msg); }
