/*
 * Gives the integration tests a private directory tree, a certificate service running as a child
 * process, and a way to run other programs and collect their output. A ScratchPrefix has to exist
 * first: it points the environment at its tree, and the service inherits that environment when it
 * is forked. ServiceProcess takes its default socket and log paths from the tree, polls the socket
 * to learn when the service is up, and forgets the pid once the child is reaped. Tests then judge
 * the outcome from files the service leaves in the tree.
 */
#include "scratch.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "../../../platform/glibutils/id_encoding.h"
#include "../../common/remove_tree.h"

namespace rr_test {
namespace {

// Every setting of the stand-ins besides CERT_PREFIX: a scratch tree starts
// with none of them, so the defaults under the prefix apply.
const char *const kOverrides[] = {
    "CERT_SET_CONF",     "CERT_PROPERTIES_CONF", "CERT_LOCK_FILE",
    "CERT_LOCK_TIMEOUT_MS", "CERT_ROOT",         "CERT_TYPE_CERT",
    "CERT_TYPE_CA",      "CERT_TYPE_TRUSTED",    "CERT_SERVICE_USER",
    "CERT_ROOT_USER",    "CERT_SERVICE_SOCKET",  "CERT_SERVICE_TIMEOUT_MS",
    "CERT_SWITCH_LOG",
};

std::string primary_group_name() {
  // getgrgid returns static storage, so the name is copied out on return. A gid without a group
  // entry yields "", which makes the ScratchPrefix constructor unset CERT_GROUP.
  struct group *gr = getgrgid(getegid());
  if (gr != nullptr) return gr->gr_name;
  return "";
}


}  // namespace

std::string binary_path(const std::string &name) { return std::string(RR_BINARY_DIR) + "/bin/" + name; }

std::string library_path(const std::string &name) {
  return std::string(RR_BINARY_DIR) + "/lib/" + name;
}

// ---- ScopedEnv -----------------------------------------------------------------

ScopedEnv::ScopedEnv(const char *name, std::optional<std::string> value) : name_(name) {
  // The old value is copied before the change below, since setenv and unsetenv may invalidate the
  // pointer from getenv. A variable that was unset leaves saved_ empty, which differs from one set
  // to "".
  if (const char *old = getenv(name)) saved_ = old;
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (saved_) setenv(name_.c_str(), saved_->c_str(), 1);
  else unsetenv(name_.c_str());
}

// ---- ScratchPrefix ---------------------------------------------------------------

ScratchPrefix::ScratchPrefix() {
  GError *error = nullptr;
  char *dir = g_dir_make_tmp("rr-scratch-XXXXXX", &error);
  if (dir == nullptr) {
    fprintf(stderr, "cannot make a scratch directory: %s\n", error->message);
    abort();
  }
  path_ = dir;
  g_free(dir);
  // The service runs as another user in some tests: the tree must be
  // reachable for it.
  chmod(path_.c_str(), 0755);
  for (const char *sub : {"etc/certs", "var/lib/certs/sets", "run", "var/log"}) {
    g_mkdir_with_parents(at(sub).c_str(), 0755);
  }
  // The entries are owned through plain pointers because ScopedEnv cannot be copied; the
  // destructor deletes them.
  env_.push_back(new ScopedEnv("CERT_PREFIX", path_));
  for (const char *name : kOverrides) env_.push_back(new ScopedEnv(name, std::nullopt));
  std::string group = primary_group_name();
  env_.push_back(new ScopedEnv("CERT_GROUP", group.empty() ? std::nullopt
                                                          : std::optional<std::string>(group)));
}

ScratchPrefix::~ScratchPrefix() {
  // Undone in reverse order, so that if a name were overridden twice, its earliest saved value
  // would be the one left standing.
  for (auto it = env_.rbegin(); it != env_.rend(); ++it) delete *it;
  rr_test::remove_tree(path_);
}

std::string ScratchPrefix::at(const std::string &relative) const { return path_ + "/" + relative; }

void ScratchPrefix::write_file(const std::string &relative, const std::string &content) const {
  std::string full = at(relative);
  char *parent = g_path_get_dirname(full.c_str());
  g_mkdir_with_parents(parent, 0755);
  g_free(parent);
  GError *error = nullptr;
  // The explicit length lets content hold NUL bytes.
  if (!g_file_set_contents(full.c_str(), content.data(), static_cast<gssize>(content.size()),
                           &error)) {
    fprintf(stderr, "cannot write %s: %s\n", full.c_str(), error->message);
    abort();
  }
  // chmod ignores the umask, so the mode does not depend on who runs the tests.
  chmod(full.c_str(), 0644);
}

void ScratchPrefix::write_properties(const std::string &content) const {
  write_file("etc/certs/cert_properties.conf", content);
}

void ScratchPrefix::write_cert_sets(const std::string &content) const {
  write_file("etc/certs/cert_set.conf", content);
}

std::string ScratchPrefix::read_file(const std::string &path) const {
  std::string full = !path.empty() && path[0] == '/' ? path : at(path);
  char *data = nullptr;
  gsize length = 0;
  // A file that cannot be read gives the same "" as an empty one.
  if (!g_file_get_contents(full.c_str(), &data, &length, nullptr)) return "";
  std::string content(data, length);
  g_free(data);
  return content;
}

void ScratchPrefix::make_set_dir(const std::string &set_path) const {
  g_mkdir_with_parents((cert_root() + set_path).c_str(), 0755);
}

std::vector<std::string> ScratchPrefix::enabled_ids(const std::string &set_path) const {
  std::vector<std::string> ids;
  GDir *dir = g_dir_open((cert_root() + set_path).c_str(), 0, nullptr);
  if (dir == nullptr) return ids;
  while (const char *name = g_dir_read_name(dir)) {
    std::string entry = name;
    const std::string suffix = ".cert";
    // Requires at least one character before the suffix, which also keeps the subtraction in the
    // next check from wrapping. For "ca.cert", 7 - 5 = 2, so the comparison starts at index 2 and
    // "ca" is decoded.
    if (entry.size() <= suffix.size()) continue;
    if (entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    char *id = rr_platform::id_decode(entry.substr(0, entry.size() - suffix.size()).c_str());
    // Names that do not decode are skipped; g_free accepts null.
    if (id != nullptr) ids.emplace_back(id);
    g_free(id);
  }
  g_dir_close(dir);
  // Directory order is unspecified, and the tests compare against fixed lists.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> ScratchPrefix::switch_log_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(switch_log()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- ServiceProcess ----------------------------------------------------------------

ServiceProcess::ServiceProcess(const ScratchPrefix &scratch, std::vector<std::string> extra_args)
    : socket_(scratch.socket_path()),
      log_path_(scratch.at("var/log/certservice.stderr")),
      args_(std::move(extra_args)) {
  // Written as i + 1 < size so that an empty list does not wrap around and a final "--socket"
  // without a value is not read past. If the option is repeated, the last value wins.
  for (size_t i = 0; i + 1 < args_.size(); ++i) {
    if (args_[i] == "--socket") socket_ = args_[i + 1];
  }
}

ServiceProcess::~ServiceProcess() {
  if (running()) stop();
}

bool ServiceProcess::start() {
  if (running()) return false;
  std::vector<std::string> argv = {binary_path("certservice"), "--foreground"};
  bool has_socket = std::find(args_.begin(), args_.end(), "--socket") != args_.end();
  if (!has_socket) {
    argv.push_back("--socket");
    argv.push_back(socket_);
  }
  argv.insert(argv.end(), args_.begin(), args_.end());
  // The pointers refer into argv's strings, so argv must not change from here until execv.
  // Building the array before the fork leaves the child little to do.
  std::vector<char *> raw;
  for (std::string &a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  // Append mode keeps the output of earlier runs, so log() after a restart returns both. The
  // descriptor itself closes on exec, but the copy made by dup2 stays open as stderr.
  int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = fork();
  if (pid < 0) {
    if (log_fd >= 0) close(log_fd);
    return false;
  }
  if (pid == 0) {
    if (log_fd >= 0) dup2(log_fd, STDERR_FILENO);
    execv(raw[0], raw.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test process. The wait
    // loop below sees the exit and start() returns false.
    _exit(127);
  }
  if (log_fd >= 0) close(log_fd);
  pid_ = pid;

  gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < deadline) {
    int status = 0;
    // Reaping an early exit here ends the wait at once, and clearing pid_ keeps stop() from
    // signalling a pid that may have been reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (socket_accepts(socket_)) return true;
    g_usleep(10 * 1000);
  }
  stop();
  return false;
}

int ServiceProcess::stop() {
  if (!running()) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  pid_t done = 0;
  // waitpid gives 0 while the child still runs, its pid once reaped, and -1 on error; only 0 keeps
  // the loop going.
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && g_get_monotonic_time() < deadline) {
    g_usleep(5 * 1000);
  }
  if (done == 0) {
    // SIGKILL cannot be caught, so the wait without a time limit can follow it.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  // status is meaningful only after a successful wait, hence the order of the tests. An exit with
  // code 3 returns 3, a death by signal -1.
  if (done < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ServiceProcess::log() const {
  char *data = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(log_path_.c_str(), &data, &length, nullptr)) return "";
  std::string text(data, length);
  g_free(data);
  return text;
}

// ---- programs -------------------------------------------------------------------------

RunResult run_program(const std::vector<std::string> &argv, const std::string &input,
                      const std::map<std::string, std::optional<std::string>> &env) {
  RunResult result;
  GSubprocessLauncher *launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
      G_SUBPROCESS_FLAGS_STDERR_PIPE));
  // These changes apply to the launcher's environment only; the test process keeps its own.
  for (const auto &[name, value] : env) {
    if (value) g_subprocess_launcher_setenv(launcher, name.c_str(), value->c_str(), TRUE);
    else g_subprocess_launcher_unsetenv(launcher, name.c_str());
  }
  std::vector<const char *> raw;
  for (const std::string &a : argv) raw.push_back(a.c_str());
  raw.push_back(nullptr);
  GError *error = nullptr;
  GSubprocess *child = g_subprocess_launcher_spawnv(launcher, raw.data(), &error);
  g_object_unref(launcher);
  // A program that cannot be started also leaves exit_code at -1, with the reason in err.
  if (child == nullptr) {
    result.err = error->message;
    g_error_free(error);
    return result;
  }
  GBytes *in = g_bytes_new(input.data(), input.size());
  GBytes *out = nullptr;
  GBytes *err = nullptr;
  // Feeds stdin while draining both outputs, so a full pipe cannot block either side. It reads to
  // end of file, so a background process that inherits stdout or stderr keeps it waiting.
  g_subprocess_communicate(child, in, nullptr, &out, &err, &error);
  g_bytes_unref(in);
  g_clear_error(&error);
  // Releases the reference it is given and turns null, left by a failed exchange, into "".
  auto take = [](GBytes *bytes) {
    std::string text;
    if (bytes != nullptr) {
      gsize n = 0;
      const char *data = static_cast<const char *>(g_bytes_get_data(bytes, &n));
      text.assign(data != nullptr ? data : "", n);
      g_bytes_unref(bytes);
    }
    return text;
  };
  result.out = take(out);
  result.err = take(err);
  // The exit status may be queried only after the child has been waited for.
  g_subprocess_wait(child, nullptr, nullptr);
  if (g_subprocess_get_if_exited(child)) result.exit_code = g_subprocess_get_exit_status(child);
  g_object_unref(child);
  return result;
}

bool socket_accepts(const std::string &path) {
  struct sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with the 108 bytes of Linux, 107 characters pass and 108 are
  // refused instead of being cut to another path.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Succeeds as soon as the peer listens, even before it accepts. A socket file with no listener
  // behind it is refused. Each probe reaches the service as a connection that closes without a
  // request.
  bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace rr_test
