// The commands of certset, built on the public interface of the library.
#ifndef CERTSET_COMMANDS_H
#define CERTSET_COMMANDS_H

#include "cli.h"

namespace certset {

// Routes the library's log through the tool: every message escaped, and
// warnings held back until the command has said what failed.
void install_log_handler();
// Prints the library warnings that are still waiting.
void flush_library_warnings();

// Starts the library in the mode |inv| asks for. Returns false, after
// saying why on stderr, when it did not start.
bool start_library(const Invocation &inv);

// Runs the command of |inv| on the started library; returns the exit code.
int run_command(const Invocation &inv);

}  // namespace certset

#endif
