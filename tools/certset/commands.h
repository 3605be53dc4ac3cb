// The commands of certset, built on the public interface of the library.
#ifndef CERTSET_COMMANDS_H
#define CERTSET_COMMANDS_H

#include "cli.h"

namespace certset {

// Counts library warnings as they are printed; a command compares the count
// before and after a call to tell whether the call complained.
void install_log_handler();
int warning_count();
// Prints the library warnings that are still waiting.
void flush_library_warnings();

// Starts the library in the mode |inv| asks for. Returns false, after
// saying why on stderr, when it did not start.
bool start_library(const Invocation &inv);

// Runs the command of |inv| on the started library; returns the exit code.
int run_command(const Invocation &inv);

}  // namespace certset

#endif
