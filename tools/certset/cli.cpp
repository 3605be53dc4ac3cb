/*
 * Reads the command line of certset and prints its help, both driven by one static table of
 * commands. parse_command_line walks the arguments once, filling the caller's Invocation and
 * keeping the first error, and judges the result only afterwards, in a fixed order: help, version,
 * noted error, missing command, argument counts, combinations. When it has answered by itself it
 * sets *done and returns the exit status; otherwise the caller is left to run the command. Ids are
 * only collected here, not looked up.
 */
#include "cli.h"

#include <glib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "text.h"

namespace certset {
namespace {

// The numbers are the least and most arguments, counted without options and without the command
// name; -1 means no upper limit. The flag after them marks the reading commands, which accept
// --json. find_command hands out pointers into this table, which stay valid because it is static.
constexpr CommandInfo kCommands[] = {
    {"list", Command::kList, 0, 0, true, "list",
     "every set with its path, uid, list sizes",
     "Prints every certificate set, sorted by name: its name, its path\n"
     "(function/actor/service/index), its owner uid and the number of ids in\n"
     "its cert, ca and trusted lists. A list the set does not have at all is\n"
     "shown as \"-\", an empty list as 0.\n"},
    {"show", Command::kShow, 1, 1, true, "show NAME",
     "one set with all its lists",
     "Prints the set NAME: its path, the function part of the path, its owner\n"
     "uid and every id of its cert, ca and trusted lists, one per line, in\n"
     "list order. A list the set does not have is shown as \"no list\".\n"},
    {"ids", Command::kIds, 0, 0, true, "ids",
     "the ids of all own certificates",
     "Prints the ids of all own certificates of the certificate inventory\n"
     "(type cert; CA and trusted certificates are not included), sorted, one\n"
     "per line.\n"},
    {"in-use", Command::kInUse, 1, 1, true, "in-use ID",
     "whether a non-event-client set uses ID",
     "Tells whether a set that is not an event client set lists ID in its\n"
     "cert, ca or trusted list, and names those sets. Event client sets (path\n"
     "containing event/client/http, event/client/smtp or event/client/ftp)\n"
     "are not counted: they follow the CA inventory on their own.\n"
     "\n"
     "Exit status, like grep: 0 in use, 1 not in use, 2 wrong usage or no\n"
     "answer (the library did not start).\n"},
    {"create", Command::kCreate, 4, 4, false,
     "create NAME FUNCTION ACTOR SERVICE", "create a set and commit it",
     "Creates the set NAME with the path FUNCTION/ACTOR/SERVICE/N, N being the\n"
     "lowest index no set of that function path uses, and commits it. FUNCTION\n"
     "and SERVICE are portable file names (A-Z a-z 0-9 . _ -, at most 255\n"
     "bytes), ACTOR is client or server. The set directory is made below the\n"
     "certificate root with mode 0750. An event client set (event/client/http,\n"
     "smtp or ftp) gets every CA certificate of the inventory, and the commit\n"
     "switches them on. Other sets start with no lists; fill them with set or\n"
     "add.\n"
     "\n"
     "Fails (1) when the name is taken or the path is invalid. When the set\n"
     "was created but its directory could not be fully provisioned (made, or\n"
     "given its owner and group), the set is still committed and the tool\n"
     "exits with 1, naming the problem.\n"},
    {"set", Command::kSet, 1, 1, false,
     "set NAME [--cert ID]... [--ca ID]... [--trusted ID]...",
     "replace whole lists of a set",
     "Replaces the named lists of the set NAME and commits the change; lists\n"
     "not named stay as they are. Repeat an option for several ids; duplicates\n"
     "are dropped, the first occurrences keep their order. Every id must be a\n"
     "known certificate of that kind; otherwise nothing changes and the\n"
     "unknown ids are named.\n"
     "\n"
     "  --cert ID, --ca ID, --trusted ID   an id of the new list (also --cert=ID)\n"
     "  --no-cert, --no-ca, --no-trusted   make the list empty\n"
     "  --unset-cert, --unset-ca, --unset-trusted\n"
     "                                     drop the list (no key in the file)\n"},
    {"add", Command::kAdd, 3, -1, false, "add NAME cert|ca|trusted ID...",
     "add ids to one list of a set",
     "Appends the ids to the cert, ca or trusted list of the set NAME and\n"
     "commits the change. Ids the list holds already are skipped. Every id\n"
     "must be a known certificate of that kind; otherwise nothing changes and\n"
     "the unknown ids are named.\n"},
    {"remove", Command::kRemove, 3, -1, false,
     "remove NAME cert|ca|trusted ID...", "remove ids from one list of a set",
     "Removes every occurrence of the ids from the cert, ca or trusted list of\n"
     "the set NAME and commits the change. Ids the list does not hold are\n"
     "skipped.\n"},
    {"delete", Command::kDelete, 1, 1, false, "delete NAME",
     "remove a set",
     "Removes the set NAME: its certificates are switched off for its path,\n"
     "it leaves the cert-set configuration. With --server the set directory\n"
     "is removed too (the teardown of the certificate server); in client mode\n"
     "the directory is left for the server to remove.\n"},
    {"ca-add", Command::kCaAdd, 1, 1, false, "ca-add [--force] ID",
     "add a CA to every event client set",
     "Adds the CA certificate ID to the ca list of every event client set that\n"
     "lacks it, committing each changed set on its own. Stops at the first set\n"
     "that fails; sets handled before it stay committed.\n"
     "\n"
     "  --force   also add an ID that the certificate inventory does not hold\n"
     "            as a CA certificate (refused without it, as it is most\n"
     "            likely a typing error)\n"},
    {"ca-remove", Command::kCaRemove, 1, 1, false, "ca-remove ID",
     "remove a CA from every event client set",
     "Removes the CA certificate ID from the ca list of every event client set\n"
     "that lists it, committing each changed set on its own. Stops at the\n"
     "first set that fails; sets handled before it stay committed. The\n"
     "certificate stays in the inventory.\n"},
    {"help", Command::kHelp, 0, 1, false, "help [COMMAND]",
     "the overview, or the help of COMMAND",
     "Prints the overview of certset, or the help of COMMAND.\n"},
};

// Indexed by the numeric value of Kind, and parse_kind turns an index back into a Kind, so this
// table and the next must follow the order of the enum.
const char *const kKindNames[kKindCount] = {"cert", "ca", "trusted"};
const char *const kKindDescriptions[kKindCount] = {
    "own certificate", "CA certificate", "trusted certificate"};

const char kCommonOptions[] =
    "Options, before or after the command:\n"
    "  --server[=UID]  server mode: switch certificates directly instead of\n"
    "                  asking the certificate service; sets created belong to\n"
    "                  UID (default: your own uid)\n"
    "  --mainloop      client mode: wait for the certificate service's answer\n"
    "                  in a main loop\n"
    "  --json          reading commands: print JSON instead of text\n"
    "  -h, --help      print help and exit\n"
    "  --version       print the version and exit\n"
    "  --              end of options: the arguments after it are taken as\n"
    "                  they are, also when they begin with \"-\"\n";

const char kExitStatus[] =
    "Exit status: 0 done; 1 refused or failed (the reason, and the error the\n"
    "library recorded with its code, on stderr); 2 wrong usage. in-use: 0 in\n"
    "use, 1 not in use, 2 wrong usage or no answer.\n";

// Declared apart from the definition to carry the attribute, with which the compiler checks the
// arguments from the third on against the format.
void usage_error(const char *command, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

void usage_error(const char *command, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  g_autofree char *message = g_strdup_vprintf(fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "certset: %s\n", message);
  if (command != nullptr)
    std::fprintf(stderr, "Try 'certset help %s'.\n", command);
  else
    std::fprintf(stderr, "Try 'certset --help'.\n");
}

bool parse_uid(const char *text, unsigned *uid) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number. Asking
  // for a digit first refuses "-1", "+5", " 5" and the empty text.
  if (text == nullptr || !g_ascii_isdigit(text[0])) return false;
  // strtoull sets errno on overflow but does not clear it, so an old error would refuse a good
  // number.
  errno = 0;
  char *end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  // Refuses trailing text, as in "12x", and values beyond 32 bits: 4294967296 would otherwise
  // become 0 in the cast. *uid is written only on success.
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return false;
  *uid = static_cast<unsigned>(value);
  return true;
}

// The list option of "set" in |arg| ("--cert", "--no-ca", ...): which kind,
// and which mode. |value| receives the text after "=" when there is one.
bool match_list_option(const char *arg, Kind *kind, ListChange::Mode *mode,
                       const char **value) {
  std::string_view a(arg);
  if (a.substr(0, 2) != "--") return false;
  a.remove_prefix(2);
  ListChange::Mode m = ListChange::Mode::kReplace;
  if (a.substr(0, 3) == "no-") {
    m = ListChange::Mode::kEmpty;
    a.remove_prefix(3);
  } else if (a.substr(0, 6) == "unset-") {
    m = ListChange::Mode::kUnset;
    a.remove_prefix(6);
  }
  std::string_view word = a.substr(0, a.find('='));
  Kind k;
  // parse_kind needs a terminated string, which a view of the first four characters of "cert=ID"
  // is not.
  std::string w(word);
  if (!parse_kind(w.c_str(), &k)) return false;
  // "cert=ID" has 7 characters and its word 4, so there is a value, and it starts at arg + 2 + 4 +
  // 1. "--cert=" has one too, an empty text, which differs from the nullptr that plain "--cert"
  // yields.
  bool has_value = word.size() < a.size();
  // "--no-cert=x" does not match and ends up as an unknown option. As the prefixed forms are
  // refused here when they have a value, the offset below need not count the prefix.
  if (has_value && m != ListChange::Mode::kReplace) return false;
  *kind = k;
  *mode = m;
  *value = has_value ? arg + 2 + word.size() + 1 : nullptr;
  return true;
}

}  // namespace

const char *kind_name(Kind kind) { return kKindNames[static_cast<int>(kind)]; }

const char *kind_description(Kind kind) {
  return kKindDescriptions[static_cast<int>(kind)];
}

// Compares whole words, and case matters: "CA" is not ca. On false *kind stays untouched, so
// callers must check the result before using it.
bool parse_kind(const char *word, Kind *kind) {
  for (int i = 0; i < kKindCount; ++i) {
    if (std::strcmp(word, kKindNames[i]) == 0) {
      *kind = static_cast<Kind>(i);
      return true;
    }
  }
  return false;
}

// Takes exact names only, no abbreviations; an unknown name gives nullptr.
const CommandInfo *find_command(const char *name) {
  for (const CommandInfo &info : kCommands)
    if (std::strcmp(info.name, name) == 0) return &info;
  return nullptr;
}

void print_overview_help() {
  std::printf(
      "Usage: certset [OPTION]... COMMAND [ARG]...\n"
      "\n"
      "Shows and changes the certificate sets of this device. Every change is\n"
      "committed at once: certificates are switched off and on for the set's\n"
      "path, and the cert-set configuration is rewritten.\n"
      "\n"
      "Commands:\n");
  for (const CommandInfo &info : kCommands) {
    // A synopsis of up to 36 characters shares its line with the summary, as that of create does
    // with 34. A longer one, such as that of set, gets a line of its own, and the empty padded
    // field keeps its summary in the same column.
    if (std::strlen(info.synopsis) <= 36)
      std::printf("  %-36s %s\n", info.synopsis, info.summary);
    else
      std::printf("  %s\n  %-36s %s\n", info.synopsis, "", info.summary);
  }
  std::printf("\n%s\n%s", kCommonOptions, kExitStatus);
  std::printf(
      "\n"
      "Locations come from the environment: CERT_PREFIX rebases them all;\n"
      "CERT_SET_CONF, CERT_PROPERTIES_CONF, CERT_ROOT, CERT_SERVICE_SOCKET\n"
      "and the other CERT_* settings override single ones.\n");
}

void print_command_help(const CommandInfo &info) {
  std::printf("Usage: certset [OPTION]... %s\n\n%s\n%s", info.synopsis,
              info.help, kCommonOptions);
}

// Expects *inv in its initial state: no command, no flags, each list change at kKeep. inv->args
// holds pointers into argv, so argv must outlive it.
int parse_command_line(int argc, char **argv, Invocation *inv, bool *done) {
  *done = false;
  // Once set it stays set, so a second "--" and anything with a leading dash become plain words.
  bool options_done = false;
  // The first usage error is kept; --help anywhere still wins over it.
  std::string error;
  auto note_error = [&error](std::string text) {
    if (error.empty()) error = std::move(text);
  };

  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (!options_done && std::strcmp(arg, "--") == 0) {
      options_done = true;
      continue;
    }
    // A lone "-" and an empty argument are not options; they are taken as the command or as one of
    // its arguments.
    if (!options_done && arg[0] == '-' && arg[1] != '\0') {
      Kind kind;
      ListChange::Mode mode;
      const char *value;
      if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
        inv->help = true;
      } else if (std::strcmp(arg, "--version") == 0) {
        inv->version = true;
      } else if (std::strcmp(arg, "--json") == 0) {
        inv->json = true;
      } else if (std::strcmp(arg, "--mainloop") == 0) {
        inv->mainloop = true;
      } else if (std::strcmp(arg, "--server") == 0) {
        inv->server = true;
      } else if (std::strncmp(arg, "--server=", 9) == 0) {
        inv->server = true;
        // Plain --server does not set this, which keeps the two forms apart. It is set for a bad
        // uid too, but then the noted error keeps the command from running.
        inv->uid_given = true;
        if (!parse_uid(arg + 9, &inv->uid))
          note_error(quote_text(arg + 9) +
                     " is not a uid (a decimal number below 2^32)");
      } else if (inv->command != nullptr &&
                 inv->command->command == Command::kCaAdd &&
                 std::strcmp(arg, "--force") == 0) {
        // --force counts only once ca-add has been read; before the command, or with another one,
        // it is an unknown option. The list options of set follow the same rule.
        inv->force = true;
      } else if (inv->command != nullptr &&
                 inv->command->command == Command::kSet &&
                 match_list_option(arg, &kind, &mode, &value)) {
        ListChange &change = inv->changes[static_cast<int>(kind)];
        if (mode == ListChange::Mode::kReplace && value == nullptr) {
          if (i + 1 >= argc) {
            note_error(std::string("option '--") + kind_name(kind) +
                       "' needs an id");
            continue;
          }
          // The next argument is the id whatever it looks like, also with a leading dash; ++i
          // keeps the loop from reading it again.
          value = argv[++i];
        }
        // kKeep means that the list was not named yet. Repeating one mode is fine, so --cert a
        // --cert b collects both ids, while --cert a --no-cert is an error.
        bool conflict = change.mode != ListChange::Mode::kKeep &&
                        change.mode != mode;
        if (conflict)
          note_error(std::string("conflicting options for the ") +
                     kind_name(kind) + " list");
        change.mode = mode;
        if (value != nullptr) change.ids.push_back(value);
      } else {
        note_error("unknown option " + quote_text(arg));
      }
      continue;
    }
    if (inv->command == nullptr) {
      inv->command = find_command(arg);
      if (inv->command == nullptr) {
        note_error("unknown command " + quote_text(arg));
        // The rest cannot be judged without a command.
        break;
      }
      continue;
    }
    inv->args.push_back(arg);
  }

  // Stands before the check of the noted error, so an unknown option does not keep "certset help"
  // from printing.
  if (inv->command != nullptr && inv->command->command == Command::kHelp) {
    *done = true;
    if (inv->args.empty()) {
      if (inv->help)
        print_command_help(*inv->command);  // "certset help --help"
      else
        print_overview_help();
      return kExitOk;
    }
    const CommandInfo *topic = find_command(inv->args[0]);
    if (topic == nullptr || inv->args.size() > 1) {
      usage_error(nullptr, "no help for %s", quote_text(inv->args[0]).c_str());
      return kExitUsage;
    }
    print_command_help(*topic);
    return kExitOk;
  }
  // Tested before the version and the noted error, which is how --help takes precedence over both.
  if (inv->help) {
    *done = true;
    if (inv->command != nullptr)
      print_command_help(*inv->command);
    else
      print_overview_help();
    return kExitOk;
  }
  if (inv->version) {
    *done = true;
    std::printf("certset %s\n", CERTSET_VERSION);
    return kExitOk;
  }

  const char *name = inv->command != nullptr ? inv->command->name : nullptr;
  if (!error.empty()) {
    *done = true;
    // The text can quote the command line and so hold a percent sign; it goes through "%s" and not
    // in as the format.
    usage_error(name, "%s", error.c_str());
    return kExitUsage;
  }
  // Comes after the noted error, since an unknown command also leaves command NULL and would
  // otherwise be reported as a missing one.
  if (inv->command == nullptr) {
    *done = true;
    usage_error(nullptr, "no command given");
    return kExitUsage;
  }
  const CommandInfo &info = *inv->command;
  int count = static_cast<int>(inv->args.size());
  // "add web cert" has two arguments where three are needed, while "set web --cert a" has the one
  // it needs, as options and their ids do not count.
  if (count < info.min_args) {
    *done = true;
    usage_error(name, "'%s' needs %s", name, info.synopsis);
    return kExitUsage;
  }
  if (info.max_args >= 0 && count > info.max_args) {
    *done = true;
    // args[max_args] is the first surplus argument and exists because count is larger: "show a b"
    // allows one, so b is named.
    usage_error(name, "too many arguments for '%s' (unexpected %s)", name,
                quote_text(inv->args[info.max_args]).c_str());
    return kExitUsage;
  }
  if (inv->json && !info.reads) {
    *done = true;
    usage_error(name, "--json applies to the reading commands only "
                      "(list, show, ids, in-use)");
    return kExitUsage;
  }
  if (inv->mainloop && inv->server) {
    *done = true;
    usage_error(name, "--mainloop applies to client mode only, not to --server");
    return kExitUsage;
  }
  if (info.command == Command::kAdd || info.command == Command::kRemove) {
    Kind kind;
    // args[1] exists because both commands need at least three arguments, checked above. The
    // parsed kind is dropped; this just refuses a wrong word before the command runs.
    if (!parse_kind(inv->args[1], &kind)) {
      *done = true;
      usage_error(name, "%s is not a list: use cert, ca or trusted",
                  quote_text(inv->args[1]).c_str());
      return kExitUsage;
    }
  }
  if (info.command == Command::kSet) {
    // "set NAME" alone passes the argument count, but with each list at kKeep it would change
    // nothing.
    bool any = false;
    for (const ListChange &change : inv->changes)
      any = any || change.mode != ListChange::Mode::kKeep;
    if (!any) {
      *done = true;
      usage_error(name, "'set' needs at least one list option (--cert, --ca, "
                        "--trusted, --no-..., --unset-...)");
      return kExitUsage;
    }
  }
  // The one return that leaves *done false: the command line has passed the checks and the command
  // can be run.
  return kExitOk;
}

}  // namespace certset
