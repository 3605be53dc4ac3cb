// certset: shows and changes the certificate sets of the device from the
// command line.
#include <cert_set.h>

#include <cstdio>

#include "cli.h"
#include "commands.h"

namespace {

// Releases the configuration lock on every way out of main.
class LibrarySession {
 public:
  LibrarySession() = default;
  LibrarySession(const LibrarySession &) = delete;
  LibrarySession &operator=(const LibrarySession &) = delete;
  ~LibrarySession() { cert_set_destroy(); }
};

// Output that could not be written is a failure, not a success.
int finish(int code) {
  certset::flush_library_warnings();
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "certset: cannot write the output\n");
    return code == certset::kExitOk ? certset::kExitFailed : code;
  }
  return code;
}

}  // namespace

int main(int argc, char **argv) {
  // Line by line, so that results and messages keep their order also when
  // both go to one log.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  certset::install_log_handler();
  certset::Invocation inv;
  bool done = false;
  int code = certset::parse_command_line(argc, argv, &inv, &done);
  if (done) return finish(code);

  LibrarySession session;
  if (!certset::start_library(inv)) {
    // in-use answers "not in use" with 1, so no answer must be told apart.
    return finish(inv.command->command == certset::Command::kInUse
                      ? certset::kExitUsage
                      : certset::kExitFailed);
  }
  return finish(certset::run_command(inv));
}
