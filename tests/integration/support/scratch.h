// Helpers for the integration tests: a scratch device tree under
// CERT_PREFIX, the certificate service as a child process, and running the
// built programs.
//
//   rr_test::ScratchPrefix scratch;                 // sets CERT_PREFIX
//   scratch.write_properties("[a]\ntype=cert\n");
//   scratch.write_cert_sets("");
//   rr_test::ServiceProcess service(scratch);
//   ASSERT_TRUE(service.start()) << service.log();
//   ... cert_set_init(0); cert_set_write(...) ...
//   EXPECT_EQ(scratch.switch_log_lines().size(), 1u);
//   EXPECT_EQ(service.stop(), 0);                    // SIGTERM, clean exit
#ifndef RIRAREDARI_TESTS_INTEGRATION_SUPPORT_SCRATCH_H
#define RIRAREDARI_TESTS_INTEGRATION_SUPPORT_SCRATCH_H

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rr_test {

// <build>/bin/<name>, <build>/lib/<name>.
std::string binary_path(const std::string &name);
std::string library_path(const std::string &name);

// Sets (or with nullopt unsets) an environment variable and restores the
// earlier value when it goes out of scope.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A temporary device tree. While it lives, CERT_PREFIX points at it, every
// per-item override (CERT_SET_CONF, CERT_ROOT, CERT_SERVICE_SOCKET, ...) is
// unset, and CERT_GROUP names the primary group of the running user (so
// that files and the socket can be given to it without root). It holds
// etc/certs/, var/lib/certs/sets/ (the certificate root), run/ and var/log/.
// The destructor removes the tree and restores the environment.
class ScratchPrefix {
 public:
  ScratchPrefix();
  ~ScratchPrefix();
  ScratchPrefix(const ScratchPrefix &) = delete;
  ScratchPrefix &operator=(const ScratchPrefix &) = delete;

  const std::string &path() const { return path_; }
  // Absolute path of |relative| inside the tree.
  std::string at(const std::string &relative) const;

  // Default locations of the stand-ins under this prefix.
  std::string cert_set_conf() const { return at("etc/certs/cert_set.conf"); }
  std::string properties_conf() const { return at("etc/certs/cert_properties.conf"); }
  std::string lock_file() const { return cert_set_conf() + ".lock"; }
  std::string cert_root() const { return at("var/lib/certs/sets/"); }  // ends with "/"
  std::string socket_path() const { return at("run/certservice.sock"); }
  std::string switch_log() const { return at("var/log/cert_switch.log"); }

  // Writes |content| to |relative| (parents created), mode 0644.
  void write_file(const std::string &relative, const std::string &content) const;
  void write_properties(const std::string &content) const;
  void write_cert_sets(const std::string &content) const;
  // Contents of a file (absolute, or relative to the tree); "" when absent.
  std::string read_file(const std::string &path) const;

  // Creates the set directory root + |set_path| (and its parents).
  void make_set_dir(const std::string &set_path) const;
  // The ids switched on in the set directory of |set_path|, sorted (read
  // from the entries that cert_enable leaves there).
  std::vector<std::string> enabled_ids(const std::string &set_path) const;
  // The lines of the switch log, in order, without the newline.
  std::vector<std::string> switch_log_lines() const;

 private:
  std::string path_;
  std::vector<ScopedEnv *> env_;
};

// The certificate service (bin/certservice --foreground) as a child process
// with the current environment. Its stderr goes to a file (see log()).
class ServiceProcess {
 public:
  explicit ServiceProcess(const ScratchPrefix &scratch, std::vector<std::string> extra_args = {});
  ~ServiceProcess();  // stops a running service (SIGTERM, then SIGKILL)
  ServiceProcess(const ServiceProcess &) = delete;
  ServiceProcess &operator=(const ServiceProcess &) = delete;

  // Starts the service and waits (up to 5 s) until its socket accepts.
  bool start();
  // Sends SIGTERM and waits (up to 5 s). Returns the exit code, or -1 when
  // it died of a signal, had to be killed or was not running.
  int stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string &socket_path() const { return socket_; }
  // What the service logged so far.
  std::string log() const;

 private:
  std::string socket_;
  std::string log_path_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};

// Runs a program to completion. |env| entries are added to (or, with an
// empty optional, removed from) the current environment for the child.
struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};
RunResult run_program(const std::vector<std::string> &argv, const std::string &input = "",
                      const std::map<std::string, std::optional<std::string>> &env = {});

// True when |path| accepts a connection on a Unix-domain stream socket.
bool socket_accepts(const std::string &path);

}  // namespace rr_test

#endif
