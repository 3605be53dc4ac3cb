// The command line of certset: the commands, their options and their help.
#ifndef CERTSET_CLI_H
#define CERTSET_CLI_H

#include <string>
#include <vector>

namespace certset {

// Exit codes of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // refused or failed; also "not in use"
inline constexpr int kExitUsage = 2;   // wrong usage; in-use: no answer

enum class Command {
  kHelp,
  kList,
  kShow,
  kIds,
  kCreate,
  kSet,
  kAdd,
  kRemove,
  kDelete,
  kCaAdd,
  kCaRemove,
  kInUse,
};

struct CommandInfo {
  const char *name;
  Command command;
  int min_args;       // positional arguments
  int max_args;       // -1: no limit
  bool reads;         // a reading command: accepts --json
  const char *synopsis;
  const char *summary;  // one line for the overview
  const char *help;     // the rest of "certset help CMD"
};

// The three lists of a set, in the order the library walks them.
enum class Kind { kCert = 0, kCa = 1, kTrusted = 2 };
inline constexpr int kKindCount = 3;
const char *kind_name(Kind kind);          // "cert", "ca", "trusted"
const char *kind_description(Kind kind);   // "own certificate", ...
bool parse_kind(const char *word, Kind *kind);

// What "set" does with one list.
struct ListChange {
  enum class Mode { kKeep, kReplace, kEmpty, kUnset };
  Mode mode = Mode::kKeep;
  std::vector<const char *> ids;  // for kReplace
};

struct Invocation {
  const CommandInfo *command = nullptr;
  std::vector<const char *> args;  // positional arguments after the command
  bool server = false;
  bool uid_given = false;
  unsigned uid = 0;
  bool mainloop = false;
  bool json = false;
  bool force = false;  // ca-add: allow an id that is no known CA
  bool help = false;
  bool version = false;
  ListChange changes[kKindCount];  // set
};

// Parses argv. Returns kExitOk and fills |inv| when the tool should go on;
// otherwise the exit code, after printing help (kExitOk) or a usage error
// on stderr (kExitUsage).
int parse_command_line(int argc, char **argv, Invocation *inv, bool *done);

// Prints the overview ("certset --help") or the help of one command.
void print_overview_help();
void print_command_help(const CommandInfo &info);

const CommandInfo *find_command(const char *name);

}  // namespace certset

#endif
