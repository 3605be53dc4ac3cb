// certservice: the certificate service. Clients (the library in client mode)
// connect to a Unix-domain socket and send one request of switch operations;
// the service applies each with cert_enable / cert_disable and answers 1 when
// every switch was applied, else 0. The message format is described in
// certmsg/wire.h.
//
// Who may switch: root, the service's own user, and processes holding the
// certificate group (as their group or a supplementary group; the group
// database is asked only where the kernel cannot tell). Everyone else gets
// the answer 0 and a log line, without its request being parsed; beyond 16
// such connections at a time, more are closed at once. Every client has
// CERT_SERVICE_TIMEOUT_MS for its whole exchange; one that stalls is dropped
// and never holds up the others.
//
//   certservice [--socket PATH] [--foreground]
//
// Without --foreground the service detaches once its socket is listening.
// It stops on SIGTERM or SIGINT and removes its socket. While it runs it
// holds a lock on "<socket>.lock": a second service on the same socket is
// refused, and a socket file is removed as stale only under that lock.
#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "certmsg/wire.h"
#include "common/safe_dir.h"
#include "common/settings.h"
#include "platform/cert.h"
#include "platform/certutil.h"

namespace wire = rr_platform::wire;
using rr_platform::Fd;

namespace {

// A peer that may not switch is answered no without its request being
// looked at; what it sends is only collected (up to this much) so that it
// hears the answer after its request like everyone else.
constexpr uint32_t kRefusedRequestLimit = 64 * 1024;
// Connections of such peers open at one time. Beyond that they are closed
// at once: peers without the rights cannot take the descriptors that
// clients with them need.
constexpr size_t kMaxRefusedPeers = 16;

void log_line(const char *format, ...) G_GNUC_PRINTF(1, 2);

void log_line(const char *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree char *text = g_strdup_vprintf(format, args);
  va_end(args);
  g_autoptr(GDateTime) now = g_date_time_new_now_local();
  g_autofree char *stamp = g_date_time_format(now, "%Y-%m-%d %H:%M:%S");
  fprintf(stderr, "%s certservice[%d]: %s\n", stamp, static_cast<int>(getpid()), text);
  fflush(stderr);
}

struct Service;

struct Client {
  Service *service = nullptr;
  Fd fd;
  struct ucred cred = {0, 0, 0};
  bool permitted = false;
  wire::FrameReader reader;
  std::string out;
  size_t sent = 0;
  guint io_watch = 0;
  guint deadline_watch = 0;
};

struct Service {
  std::string socket_path;
  Fd socket_lock;  // held while the service lives: one service per socket
  Fd listener;
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;
  guint accept_watch = 0;
  guint accept_resume = 0;     // pending restart of accepting, or 0
  bool overload_logged = false;  // the current shortage of descriptors is logged
  size_t refused_peers = 0;      // open connections of peers without the rights
  bool refused_full_logged = false;
  GMainLoop *loop = nullptr;
  // Open connections: a dropped one leaves without a walk over the others.
  std::unordered_set<Client *> clients;
};

// ---- peers ---------------------------------------------------------------------

bool in_group_list(const gid_t *groups, size_t count, gid_t group) {
  return std::find(groups, groups + count, group) != groups + count;
}

// Whether the connecting process holds |group|: as its group, or as one of
// its supplementary groups when it connected. The group database is asked
// only on a kernel that cannot tell the supplementary groups: a process that
// gave the group up (a sandboxed part of a program) has no more right to
// switch than it has to open the socket file.
bool peer_in_group(int fd, const struct ucred &cred, gid_t group) {
  if (cred.gid == group) return true;
  std::vector<gid_t> groups(64);
  socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  int rc = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length);
  if (rc != 0 && errno == ERANGE) {
    groups.resize(length / sizeof(gid_t) + 1);
    length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    rc = getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length);
  }
  if (rc == 0) return in_group_list(groups.data(), length / sizeof(gid_t), group);
  if (errno != ENOPROTOOPT) return false;

  // Membership in the group database for the peer's user.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd *found = nullptr;
  while (getpwuid_r(cred.uid, &pw, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return false;
  int count = 64;
  groups.assign(static_cast<size_t>(count), 0);
  while (getgrouplist(found->pw_name, cred.gid, groups.data(), &count) < 0) {
    groups.assign(static_cast<size_t>(count) + 1, 0);
    count = static_cast<int>(groups.size());
  }
  return in_group_list(groups.data(), static_cast<size_t>(count), group);
}

bool peer_permitted(int fd, const struct ucred &cred) {
  if (cred.uid == 0 || cred.uid == cert_util_uid_root() || cred.uid == geteuid()) return true;
  return peer_in_group(fd, cred, cert_util_gid_cert());
}

// ---- requests -------------------------------------------------------------------

bool text_param(const cert_op *op, int id, std::string *out) {
  const cert_prm *prm = wire::op_param(op, id);
  if (prm == nullptr || prm->is_int) return false;
  *out = prm->bytes;
  return true;
}

// Applies every operation of |request|; true when all were applied. A
// request that is not a well-formed switch request applies nothing.
bool apply_request(const Client &client, const cert_msg *request) {
  if (wire::message_kind(request) != wire::kKindSwitch) {
    log_line("pid %d: request of unknown kind %d refused", static_cast<int>(client.cred.pid),
             wire::message_kind(request));
    return false;
  }
  struct Switch {
    std::string id;
    bool enable;
    std::string path;
  };
  std::vector<Switch> switches;
  for (cert_op **op = request->ops; *op != nullptr; ++op) {
    Switch s;
    const cert_prm *flag = wire::op_param(*op, wire::kParamEnable);
    if (!text_param(*op, wire::kParamId, &s.id) || !text_param(*op, wire::kParamPath, &s.path) ||
        flag == nullptr || !flag->is_int || (flag->number != 0 && flag->number != 1)) {
      log_line("pid %d: malformed operation, request refused", static_cast<int>(client.cred.pid));
      return false;
    }
    s.enable = flag->number == 1;
    switches.push_back(std::move(s));
  }
  bool all = true;
  for (const Switch &s : switches) {
    int rc = s.enable ? cert_enable(s.id.c_str(), s.path.c_str())
                      : cert_disable(s.id.c_str(), s.path.c_str());
    if (rc != 0) {
      g_autofree char *id = g_strescape(s.id.c_str(), nullptr);
      g_autofree char *path = g_strescape(s.path.c_str(), nullptr);
      log_line("pid %d: switching %s \"%s\" for \"%s\" failed", static_cast<int>(client.cred.pid),
               s.enable ? "on" : "off", id, path);
      all = false;
    }
  }
  log_line("pid %d uid %u: %zu switch(es), %s", static_cast<int>(client.cred.pid),
           static_cast<unsigned>(client.cred.uid), switches.size(),
           all ? "all applied" : "not all applied");
  return all;
}

std::string answer_frame(int kind, int result) {
  cert_msg *reply = wire::message_new(kind);
  cert_prm prm;
  prm.id = wire::kParamResult;
  prm.number = result;
  wire::message_add_op(reply, {prm});
  std::string frame = wire::message_frame(reply);
  wire::message_free(reply);
  return frame;
}

// ---- clients --------------------------------------------------------------------

void drop_client(Client *client) {
  if (client->io_watch != 0) g_source_remove(client->io_watch);
  if (client->deadline_watch != 0) g_source_remove(client->deadline_watch);
  if (!client->permitted && client->service->refused_peers > 0) --client->service->refused_peers;
  client->service->clients.erase(client);
  delete client;
}

gboolean on_client_writable(gint, GIOCondition, gpointer data) {
  Client *client = static_cast<Client *>(data);
  while (client->sent < client->out.size()) {
    ssize_t n = send(client->fd.get(), client->out.data() + client->sent,
                     client->out.size() - client->sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return G_SOURCE_CONTINUE;
      break;  // the client went away; nothing more to tell it
    }
    client->sent += static_cast<size_t>(n);
  }
  client->io_watch = 0;
  drop_client(client);
  return G_SOURCE_REMOVE;
}

// Switches |client| from reading to sending |frame|.
void answer(Client *client, std::string frame) {
  client->out = std::move(frame);
  client->sent = 0;
  client->io_watch = g_unix_fd_add(client->fd.get(), G_IO_OUT, on_client_writable, client);
}

gboolean on_client_readable(gint, GIOCondition, gpointer data) {
  Client *client = static_cast<Client *>(data);
  const int pid = static_cast<int>(client->cred.pid);
  switch (client->reader.read_from(client->fd.get())) {
    case wire::FrameReader::kMore:
      return G_SOURCE_CONTINUE;
    case wire::FrameReader::kComplete:
      break;
    case wire::FrameReader::kTooLarge:
      log_line("pid %d: request larger than %u bytes refused", pid,
               client->permitted ? wire::kMaxMessage : kRefusedRequestLimit);
      client->io_watch = 0;
      answer(client, answer_frame(wire::kKindSwitch, 0));
      return G_SOURCE_REMOVE;
    case wire::FrameReader::kClosed:
      if (client->reader.started()) log_line("pid %d: request cut off, refused", pid);
      // The client may still read: it hears no.
      client->io_watch = 0;
      answer(client, answer_frame(wire::kKindSwitch, 0));
      return G_SOURCE_REMOVE;
    case wire::FrameReader::kError:
      client->io_watch = 0;
      drop_client(client);
      return G_SOURCE_REMOVE;
  }

  client->io_watch = 0;
  if (!client->permitted) {
    // Refused (and logged) when it connected; its bytes are not parsed.
    answer(client, answer_frame(wire::kKindSwitch, 0));
    return G_SOURCE_REMOVE;
  }
  const std::string &body = client->reader.body();
  cert_msg *request = wire::message_parse(body.data(), body.size());
  int kind = request != nullptr ? wire::message_kind(request) : wire::kKindSwitch;
  int result = 0;
  if (request == nullptr) {
    log_line("pid %d: malformed request refused", pid);
  } else {
    result = apply_request(*client, request) ? 1 : 0;
  }
  wire::message_free(request);
  answer(client, answer_frame(kind, result));
  return G_SOURCE_REMOVE;
}

gboolean on_client_deadline(gpointer data) {
  Client *client = static_cast<Client *>(data);
  log_line("pid %d: no complete exchange in time, connection dropped",
           static_cast<int>(client->cred.pid));
  client->deadline_watch = 0;
  drop_client(client);
  return G_SOURCE_REMOVE;
}

constexpr guint kAcceptPauseMs = 100;

gboolean on_accept(gint, GIOCondition, gpointer data);

gboolean on_accept_resume(gpointer data) {
  Service *service = static_cast<Service *>(data);
  service->accept_resume = 0;
  service->accept_watch = g_unix_fd_add(service->listener.get(), G_IO_IN, on_accept, service);
  return G_SOURCE_REMOVE;
}

gboolean on_accept(gint, GIOCondition, gpointer data) {
  Service *service = static_cast<Service *>(data);
  for (;;) {
    int fd = accept4(service->listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return G_SOURCE_CONTINUE;
      // Out of descriptors or memory: the waiting connection stays in the
      // backlog and the listener stays readable, so watching it now would
      // spin. Accepting pauses until clients have gone.
      if (!service->overload_logged) {
        log_line("accept: %s; accepting again every %u ms until it works", g_strerror(errno),
                 kAcceptPauseMs);
        service->overload_logged = true;
      }
      service->accept_watch = 0;
      service->accept_resume = g_timeout_add(kAcceptPauseMs, on_accept_resume, service);
      return G_SOURCE_REMOVE;
    }
    service->overload_logged = false;
    Client *client = new Client;
    client->service = service;
    client->fd.reset(fd);
    socklen_t length = sizeof client->cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &client->cred, &length) != 0) {
      log_line("peer credentials unavailable: %s", g_strerror(errno));
      delete client;
      continue;
    }
    client->permitted = peer_permitted(fd, client->cred);
    if (!client->permitted && service->refused_peers >= kMaxRefusedPeers) {
      // Said once while it lasts: the peer cannot flood the log either.
      if (!service->refused_full_logged) {
        log_line("%zu connections of peers without the rights are open; closing further ones "
                 "unanswered (first: pid %d uid %u)",
                 service->refused_peers, static_cast<int>(client->cred.pid),
                 static_cast<unsigned>(client->cred.uid));
        service->refused_full_logged = true;
      }
      delete client;
      continue;
    }
    if (!client->permitted) {
      ++service->refused_peers;
      service->refused_full_logged = false;
      log_line("pid %d uid %u gid %u: not root nor in the certificate group, request refused",
               static_cast<int>(client->cred.pid), static_cast<unsigned>(client->cred.uid),
               static_cast<unsigned>(client->cred.gid));
      client->reader = wire::FrameReader(kRefusedRequestLimit);
    }
    service->clients.insert(client);
    long timeout_ms = rr_platform::setting_service_timeout_ms();
    client->deadline_watch =
        g_timeout_add(static_cast<guint>(std::max(timeout_ms, 1L)), on_client_deadline, client);
    client->io_watch = g_unix_fd_add(fd, G_IO_IN, on_client_readable, client);
  }
}

// ---- the socket -----------------------------------------------------------------------

// A socket file left by a service that is gone is removed; one that a live
// service answers on, or anything that is not a socket, is left alone.
bool clear_stale_socket(const std::string &path, const struct sockaddr_un &address) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISSOCK(st.st_mode)) {
    log_line("%s exists and is not a socket; not touching it", path.c_str());
    return false;
  }
  Fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.valid() &&
      connect(probe.get(), reinterpret_cast<const struct sockaddr *>(&address), sizeof address) == 0) {
    log_line("another service is listening on %s", path.c_str());
    return false;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    log_line("cannot remove stale socket %s: %s", path.c_str(), g_strerror(errno));
    return false;
  }
  log_line("removed stale socket %s", path.c_str());
  return true;
}

bool listen_on(Service *service) {
  struct sockaddr_un address;
  if (!wire::socket_address(service->socket_path, &address)) {
    log_line("socket path \"%s\" is empty or too long", service->socket_path.c_str());
    return false;
  }
  // A socket file that nobody answers on may belong to a service that is
  // starting just now (bound, not yet listening). The lock beside the
  // socket, held for the service's whole life, tells the two apart, so a
  // starting service never takes the socket of another one.
  std::string lock_path = service->socket_path + ".lock";
  service->socket_lock.reset(
      open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!service->socket_lock.valid()) {
    log_line("cannot open %s: %s", lock_path.c_str(), g_strerror(errno));
    return false;
  }
  if (flock(service->socket_lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      log_line("another service is listening on %s (it holds %s)", service->socket_path.c_str(),
               lock_path.c_str());
    else
      log_line("cannot lock %s: %s", lock_path.c_str(), g_strerror(errno));
    return false;
  }
  if (!clear_stale_socket(service->socket_path, address)) return false;
  service->listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!service->listener.valid()) {
    log_line("socket: %s", g_strerror(errno));
    return false;
  }
  // The socket file is born with mode 0660: nobody outside owner and group
  // can connect, not even in the moment before the chmod.
  mode_t old_mask = umask(0117);
  int rc = bind(service->listener.get(), reinterpret_cast<struct sockaddr *>(&address),
                sizeof address);
  int bind_errno = errno;
  umask(old_mask);
  if (rc != 0) {
    log_line("bind %s: %s", service->socket_path.c_str(), g_strerror(bind_errno));
    return false;
  }
  struct stat st;
  if (lstat(service->socket_path.c_str(), &st) == 0) {
    service->socket_dev = st.st_dev;
    service->socket_ino = st.st_ino;
  }
  // Born 0660 already (umask above); made sure of without following a link.
  fchmodat(AT_FDCWD, service->socket_path.c_str(), 0660, AT_SYMLINK_NOFOLLOW);
  gid_t group = cert_util_gid_cert();
  if (lchown(service->socket_path.c_str(), static_cast<uid_t>(-1), group) != 0) {
    log_line("cannot give %s to group %u: %s", service->socket_path.c_str(),
             static_cast<unsigned>(group), g_strerror(errno));
  }
  if (listen(service->listener.get(), 64) != 0) {
    log_line("listen: %s", g_strerror(errno));
    return false;
  }
  return true;
}

// Removes the socket file, but only the one this service made.
void remove_socket(const Service &service) {
  struct stat st;
  if (lstat(service.socket_path.c_str(), &st) == 0 && st.st_dev == service.socket_dev &&
      st.st_ino == service.socket_ino) {
    unlink(service.socket_path.c_str());
  }
}

gboolean on_stop_signal(gpointer data) {
  Service *service = static_cast<Service *>(data);
  log_line("stopping");
  g_main_loop_quit(service->loop);
  return G_SOURCE_CONTINUE;
}

bool detach() {
  pid_t pid = fork();
  if (pid < 0) {
    log_line("fork: %s", g_strerror(errno));
    return false;
  }
  if (pid > 0) _exit(0);
  setsid();
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  g_autofree char *socket_option = nullptr;
  gboolean foreground = FALSE;
  GOptionEntry entries[] = {
      {"socket", 's', 0, G_OPTION_ARG_FILENAME, &socket_option,
       "Listen on PATH (default: CERT_SERVICE_SOCKET or $CERT_PREFIX/run/certservice.sock)",
       "PATH"},
      {"foreground", 'f', 0, G_OPTION_ARG_NONE, &foreground, "Do not detach", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) options = g_option_context_new("- switch certificates for clients");
  g_option_context_add_main_entries(options, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(options, &argc, &argv, &error) || argc > 1) {
    fprintf(stderr, "certservice: %s\n", error != nullptr ? error->message : "unexpected argument");
    return 2;
  }

  signal(SIGPIPE, SIG_IGN);
  Service service;
  service.socket_path =
      socket_option != nullptr ? socket_option : rr_platform::setting_service_socket();

  if (!listen_on(&service)) return 1;
  if (!foreground && !detach()) {
    remove_socket(service);
    return 1;
  }

  service.loop = g_main_loop_new(nullptr, FALSE);
  guint term = g_unix_signal_add(SIGTERM, on_stop_signal, &service);
  guint intr = g_unix_signal_add(SIGINT, on_stop_signal, &service);
  service.accept_watch = g_unix_fd_add(service.listener.get(), G_IO_IN, on_accept, &service);
  log_line("listening on %s", service.socket_path.c_str());

  g_main_loop_run(service.loop);

  if (service.accept_watch != 0) g_source_remove(service.accept_watch);
  if (service.accept_resume != 0) g_source_remove(service.accept_resume);
  g_source_remove(term);
  g_source_remove(intr);
  while (!service.clients.empty()) drop_client(*service.clients.begin());
  remove_socket(service);
  service.listener.reset();
  g_main_loop_unref(service.loop);
  log_line("stopped");
  return 0;
}
