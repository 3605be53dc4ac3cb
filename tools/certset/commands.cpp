/*
 * Runs one parsed certset command against the certificate set library and turns the outcome into
 * text, JSON and an exit code. The caller starts the library with start_library, and run_command
 * then picks the cmd_ function. Set, add and remove describe their edits as NewList entries for
 * apply_and_commit, which ends in commit, as do create and a delete outside server mode; a
 * server-mode delete and the two CA commands leave the writing to the library. Library warnings
 * gather in g_pending until a failure or a successful commit prints them, so the caller has to
 * drain the rest with flush_library_warnings.
 */
#include "commands.h"

#include <glib.h>
#include <json-glib/json-glib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "cert_set.h"
#include "certutil.h"
// The library's own event client rule, so that the tool names exactly the
// sets that the library treats as event client sets.
#include "common/event_client.h"
#include "text.h"

namespace certset {
namespace {

// ---- small owners and helpers ---------------------------------------------

struct CertSetDeleter {
  // Frees a set obtained from cert_set_copy_set. Pointers from cert_set_lookup are borrowed from
  // the library's registry and must not be handed to a CertSetCopy, or the registered record would
  // be destroyed with it.
  void operator()(cert_set *set) const { cert_set_destroy_set(set); }
};
using CertSetCopy = std::unique_ptr<cert_set, CertSetDeleter>;

// Counts errors, criticals and warnings, but not messages. cmd_create compares it before and after
// a library call to notice trouble for which no error code was recorded.
int g_warnings = 0;
// Library warnings wait here until the command has said what failed, so a
// warning that the final error repeats word for word is shown only once.
std::vector<std::string> g_pending;

// The level argument is a bit mask that can carry flags such as the fatal one beside the level,
// hence the tests with & instead of ==.
void log_handler(const gchar *, GLogLevelFlags level, const gchar *message,
                 gpointer) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    // GLib aborts the process after the handler returns from a fatal message, so a line queued in
    // g_pending at this point could be lost.
    ++g_warnings;
    // Possibly fatal: nothing may wait.
    std::fprintf(stderr, "certset: library error: %s\n",
                 escape_text(message).c_str());
    return;
  }
  if (level & G_LOG_LEVEL_WARNING) {
    ++g_warnings;
    // The text is escaped before it is stored because flush_warnings compares whole lines with an
    // escaped error text; both sides must go through escape_text to match.
    g_pending.push_back(std::string("certset: library warning: ") +
                        escape_text(message));
  } else if (level & G_LOG_LEVEL_MESSAGE) {
    g_pending.push_back(std::string("certset: library note: ") +
                        escape_text(message));
  }
  // info and debug are not for the user
}

// Prints the waiting library warnings, leaving out one that says exactly
// |repeated| (the escaped text of the error about to be printed).
void flush_warnings(const std::string &repeated = std::string()) {
  // The prefix must stay the same as the one log_handler puts before a warning, otherwise the
  // comparison fails and the message is shown twice. Notes carry another prefix and so are not
  // left out.
  std::string skip = "certset: library warning: " + repeated;
  // An empty text means there is nothing to leave out, so the search counts as done from the
  // start. After one match the flag is set as well: if the same warning waits twice, the second
  // one is printed.
  bool skipped = repeated.empty();
  for (const std::string &line : g_pending) {
    if (!skipped && line == skip) {
      skipped = true;
      continue;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  g_pending.clear();
}

std::string quoted(const char *s) { return quote_text(s); }

// Zero takes the plural form: 0 gives "0 ids", 1 gives "1 id" and 2 gives "2 ids".
std::string plural(size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ": <message> (code N)" for the error the library recorded, or "".
std::string recorded_error() {
  // Code 0 stands for no recorded error. A code of 5 with the message "disk full" becomes ": disk
  // full (code 5)", ready to be appended to a sentence. The library keeps the code until it is
  // cleared, so callers clear it before the call they want to judge.
  int code = cert_util_error_code();
  if (code == 0) return "";
  const char *message = cert_util_error_msg();
  return ": " + escape_text(message != nullptr ? message : "(no message)") +
         " (code " + std::to_string(code) + ")";
}

// Prints the waiting library warnings before a line that repeats the
// recorded error: a warning saying just that is left out.
void flush_warnings_before_recorded() {
  // A code without a message yields an empty text, and then all waiting warnings are printed.
  const char *message = cert_util_error_code() != 0 ? cert_util_error_msg() : nullptr;
  flush_warnings(message != nullptr ? escape_text(message) : std::string());
}

// Says on stderr that |what| failed, with the error the library recorded.
void report_failure(const std::string &what) {
  // The warnings go out first so that the final error is the last line a person reads. Nothing
  // here clears the recorded error, so both steps see the same one.
  flush_warnings_before_recorded();
  std::string recorded = recorded_error();
  if (recorded.empty())
    std::fprintf(stderr, "certset: %s (the library recorded no error)\n",
                 what.c_str());
  else
    std::fprintf(stderr, "certset: %s%s\n", what.c_str(), recorded.c_str());
}

// Returns the set's own array, not a copy. A null result means that the set has no such list,
// which the tool keeps apart from a list with no entries.
char **list_of(const cert_set *set, Kind kind) {
  switch (kind) {
    case Kind::kCert: return set->cert;
    case Kind::kCa: return set->ca;
    case Kind::kTrusted: return set->trusted;
  }
  return nullptr;
}

// Asks the inventory about the id, not a set: an id can be listed in a set and still be unknown
// here.
int is_known(Kind kind, const char *id) {
  switch (kind) {
    case Kind::kCert: return cert_set_is_cert(id);
    case Kind::kCa: return cert_set_is_ca(id);
    case Kind::kTrusted: return cert_set_is_trusted(id);
  }
  return 0;
}

// Replaces one list in the set in memory; commit has to follow before the change is written. Zero
// means success, and a kind outside the enumerators falls through to 1 so that callers see a
// failure.
int insert_list(cert_set *set, Kind kind, char **list) {
  switch (kind) {
    case Kind::kCert: return cert_set_insert_cert(set, list);
    case Kind::kCa: return cert_set_insert_ca(set, list);
    case Kind::kTrusted: return cert_set_insert_trusted(set, list);
  }
  return 1;
}

// The enumerator values 0 to 2 also serve as indexes into Invocation::changes and the NewList
// arrays, so a new kind needs a matching kKindCount and an entry here.
constexpr Kind kKinds[kKindCount] = {Kind::kCert, Kind::kCa, Kind::kTrusted};

// Counts a missing list as 0, so callers that must tell it from an empty list have to test the
// pointer themselves.
size_t list_length(char *const *list) {
  size_t n = 0;
  if (list != nullptr)
    while (list[n] != nullptr) ++n;
  return n;
}

// Compares the text byte by byte, not the pointers, since the id usually comes from the command
// line and the entries from the library.
bool list_holds(char *const *list, const char *id) {
  if (list == nullptr) return false;
  for (char *const *p = list; *p != nullptr; ++p)
    if (std::strcmp(*p, id) == 0) return true;
  return false;
}

// The kinds |id| is known as, for telling a person what an id is.
std::vector<Kind> known_kinds(const char *id) {
  std::vector<Kind> kinds;
  for (Kind kind : kKinds)
    if (is_known(kind, id)) kinds.push_back(kind);
  return kinds;
}

// Builds the part in parentheses of the "unknown id" messages. With three kinds the loop puts ", "
// before the second and " and " before the third; with two it puts just " and ". The article
// depends on kind_description starting with a vowel for kCert, as in "own certificate".
std::string known_as_text(const char *id) {
  std::vector<Kind> kinds = known_kinds(id);
  if (kinds.empty()) return "it is not in the certificate inventory";
  std::string text = "it is known as ";
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) text += i + 1 == kinds.size() ? " and " : ", ";
    text += kinds[i] == Kind::kCert ? "an " : "a ";
    text += kind_description(kinds[i]);
  }
  return text;
}

// Names every entry of |ids| that is no known id of |kind|; returns how many.
size_t report_unknown_ids(const std::vector<const char *> &ids, Kind kind,
                          const char *context) {
  // Goes on after the first unknown id so that one run names all of them. An id given twice is
  // reported and counted twice; callers rely on the result being zero or not.
  size_t unknown = 0;
  for (const char *id : ids) {
    if (is_known(kind, id)) continue;
    ++unknown;
    std::fprintf(stderr, "certset: %s: %s is not a known %s id (%s)\n",
                 context, quoted(id).c_str(), kind_description(kind),
                 known_as_text(id).c_str());
  }
  return unknown;
}

// Copies the names into strings because the array from the library is freed on return. Sorting by
// bytes gives the same output order whatever order the library reports.
std::vector<std::string> sorted_set_names() {
  g_auto(GStrv) names = cert_set_names();
  std::vector<std::string> sorted;
  for (char **p = names; p != nullptr && *p != nullptr; ++p)
    sorted.emplace_back(*p);
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

std::string join_names(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) {
    if (!text.empty()) text += ", ";
    text += escape_text(name);
  }
  return text;
}

// A NULL-terminated view of borrowed strings, as the insert calls take it.
class IdList {
 public:
  // Stores the pointer, not the text, so the string must outlive this object. The const_cast is
  // there because the insert calls take char ** arrays.
  void add(const char *id) { ids_.push_back(const_cast<char *>(id)); }
  size_t size() const { return ids_.size(); }
  char **get() {
    // The terminator goes into a second vector so that size() and as_vector() don't count it. An
    // IdList with no ids gives an array holding just the null, which means an empty list and not a
    // missing one. The pointer holds until the next get() or the end of the object.
    terminated_ = ids_;
    terminated_.push_back(nullptr);
    return terminated_.data();
  }
  std::vector<const char *> as_vector() const {
    return std::vector<const char *>(ids_.begin(), ids_.end());
  }

 private:
  std::vector<char *> ids_;
  std::vector<char *> terminated_;
};

// ---- commit ------------------------------------------------------------------

struct Switches {
  size_t off = 0;
  size_t on = 0;
};

// What the commit will switch, counted the way the commit walks the lists.
Switches count_switches(const cert_set *old_set, const cert_set *new_set) {
  // Compares the lists kind by kind, so an id moved from ca to trusted counts as one off and one
  // on. With an old cert list a, b and a new one b, c, a is switched off and c on, while b isn't
  // counted. A null set counts as having no lists: creation gives just "on", deletion just "off".
  Switches s;
  for (Kind kind : kKinds) {
    char **old_list = old_set != nullptr ? list_of(old_set, kind) : nullptr;
    char **new_list = new_set != nullptr ? list_of(new_set, kind) : nullptr;
    // The sets hold views into the strings of the two cert_sets, so neither may be changed or
    // freed while they are in use.
    std::unordered_set<std::string_view> old_ids, new_ids;
    for (size_t i = 0; old_list != nullptr && old_list[i] != nullptr; ++i)
      old_ids.insert(old_list[i]);
    for (size_t i = 0; new_list != nullptr && new_list[i] != nullptr; ++i)
      new_ids.insert(new_list[i]);
    for (size_t i = 0; old_list != nullptr && old_list[i] != nullptr; ++i)
      if (new_ids.count(old_list[i]) == 0) ++s.off;
    for (size_t i = 0; new_list != nullptr && new_list[i] != nullptr; ++i)
      if (old_ids.count(new_list[i]) == 0) ++s.on;
  }
  return s;
}

// Gives for example "1 certificate off, 2 certificates on", and an empty text when both counts are
// zero; callers have to handle that case themselves.
std::string switches_text(Switches s) {
  std::string text;
  if (s.off > 0) text += plural(s.off, "certificate", "certificates") + " off";
  if (s.on > 0) {
    if (!text.empty()) text += ", ";
    text += plural(s.on, "certificate", "certificates") + " on";
  }
  return text;
}

// Commits one change of a set and says what happened. |subject| names the
// set for the messages. Returns true only when the change was both applied
// and saved.
bool commit(const Invocation &inv, cert_set *old_set, cert_set *new_set,
            const std::string &subject) {
  // Has to be counted before cert_set_write: a removal commit frees the old set, and the messages
  // below still need the numbers.
  Switches switches = count_switches(old_set, new_set);
  bool needs_switch = switches.off + switches.on > 0;
  // Clears what an earlier call may have left, so that an error reported below belongs to this
  // write.
  cert_util_error_clear();
  int status = 0;
  int result = cert_set_write(old_set, new_set, &status);
  // A null old_set means creation and a null new_set means removal; the library gets both states
  // and works out the change.
  if (result == 0) {
    flush_warnings();
    if (!needs_switch)
      std::printf("Committed %s: nothing to switch; configuration saved.\n",
                  subject.c_str());
    else if (inv.server)
      std::printf("Committed %s: switched %s directly; configuration saved.\n",
                  subject.c_str(), switches_text(switches).c_str());
    else
      std::printf(
          "Committed %s: the certificate service switched %s; configuration "
          "saved.\n",
          subject.c_str(), switches_text(switches).c_str());
    return true;
  }
  // The write failed as a whole, but the status tells how far it got: 1 means the service had
  // applied the change already. The order of the tests matters, since the last branch claims that
  // nothing was applied and must be reached just when switching was needed, went through the
  // service and wasn't confirmed.
  if (status == 1) {
    report_failure("the certificate service applied the change of " + subject +
                   ", but the configuration file was not saved");
  } else if (inv.server && needs_switch) {
    report_failure("the certificates of " + subject +
                   " were switched, but the configuration file was not saved");
  } else if (!needs_switch) {
    report_failure("nothing needed switching for " + subject +
                   ", but the configuration file was not saved");
  } else {
    report_failure("the change of " + subject +
                   " was not applied: the certificate service did not confirm "
                   "it, and the configuration file is unchanged");
  }
  return false;
}

// The result is borrowed from the registry. The error line is printed here, so callers simply
// return kExitFailed on null.
cert_set *lookup_or_report(const char *name) {
  cert_set *set = cert_set_lookup(name);
  if (set == nullptr)
    std::fprintf(stderr, "certset: there is no set named %s\n",
                 quoted(name).c_str());
  return set;
}

// ---- reading commands ----------------------------------------------------------

// Prints the object |root| (taken) as the whole JSON output.
void print_json(JsonObject *root) {
  JsonNode *node = json_node_new(JSON_NODE_OBJECT);
  json_node_take_object(node, root);
  std::fputs(json_to_text(node).c_str(), stdout);
}

// A missing list becomes JSON null and an empty one 0, so that a script can tell the two apart.
JsonNode *json_count(char *const *list) {
  JsonNode *node = json_node_new(list == nullptr ? JSON_NODE_NULL
                                                 : JSON_NODE_VALUE);
  if (list != nullptr)
    json_node_set_int(node, static_cast<gint64>(list_length(list)));
  return node;
}

// The text form of the same distinction: "-" for a missing list, "0" for an empty one.
std::string count_text(char *const *list) {
  return list == nullptr ? "-" : std::to_string(list_length(list));
}

int cmd_list(const Invocation &inv) {
  std::vector<std::string> names = sorted_set_names();
  if (inv.json) {
    JsonArray *sets = json_array_new();
    for (const std::string &name : names) {
      const cert_set *set = cert_set_lookup(name.c_str());
      // The names are a copy taken earlier, so each lookup is checked again instead of assuming
      // that the set is still registered.
      if (set == nullptr) continue;
      JsonObject *entry = json_object_new();
      json_object_set_member(entry, "name", json_bytes(set->name));
      json_object_set_member(entry, "path", json_bytes(set->path));
      json_object_set_int_member(entry, "uid", cert_set_get_uid(set));
      json_object_set_member(entry, "cert_count", json_count(set->cert));
      json_object_set_member(entry, "ca_count", json_count(set->ca));
      json_object_set_member(entry, "trusted_count", json_count(set->trusted));
      json_array_add_object_element(sets, entry);
    }
    JsonObject *root = json_object_new();
    json_object_set_array_member(root, "sets", sets);
    print_json(root);
    return kExitOk;
  }
  if (names.empty()) {
    std::printf("No certificate sets.\n");
    return kExitOk;
  }
  struct Row {
    std::string cells[6];
  };
  std::vector<Row> rows;
  rows.push_back({{"NAME", "PATH", "UID", "CERT", "CA", "TRUSTED"}});
  for (const std::string &name : names) {
    const cert_set *set = cert_set_lookup(name.c_str());
    if (set == nullptr) continue;
    rows.push_back({{escape_text(set->name), escape_text(set->path),
                     std::to_string(cert_set_get_uid(set)),
                     count_text(set->cert), count_text(set->ca),
                     count_text(set->trusted)}});
  }
  // Widths are counted in characters, not bytes, so that names with accented letters still line
  // up. The header is a row like the others and sets the minimum: the NAME column is at least 4
  // wide.
  size_t width[6] = {};
  for (const Row &row : rows)
    for (int c = 0; c < 6; ++c)
      width[c] = std::max(width[c], static_cast<size_t>(g_utf8_strlen(
                                        row.cells[c].c_str(), -1)));
  for (const Row &row : rows) {
    std::string line;
    for (int c = 0; c < 6; ++c) {
      size_t pad =
          width[c] - static_cast<size_t>(g_utf8_strlen(row.cells[c].c_str(), -1));
      // The name and path are padded on the right, the numbers on the left. Under TRUSTED, which
      // is 7 wide, the cell "12" gets 5 spaces in front. The loop stops after the last cell, so
      // lines don't end in the column gap.
      bool right = c >= 2;  // numbers are right-aligned
      if (right) line.append(pad, ' ');
      line += row.cells[c];
      if (c == 5) break;
      if (!right) line.append(pad, ' ');
      line += "  ";
    }
    std::printf("%s\n", line.c_str());
  }
  return kExitOk;
}

int cmd_show(const Invocation &inv) {
  const char *name = inv.args[0];
  cert_set *set = lookup_or_report(name);
  if (set == nullptr) return kExitFailed;
  // The function name is asked for just when the path has a slash; otherwise it stays null and is
  // shown as "-" or passed on as null to json_bytes. The returned string belongs to the caller and
  // is freed on leaving the function.
  g_autofree char *function = set->path != nullptr && std::strchr(set->path, '/')
                                  ? cert_set_get_function(set)
                                  : nullptr;
  if (inv.json) {
    JsonObject *root = json_object_new();
    json_object_set_member(root, "name", json_bytes(set->name));
    json_object_set_member(root, "path", json_bytes(set->path));
    json_object_set_member(root, "function", json_bytes(function));
    json_object_set_int_member(root, "uid", cert_set_get_uid(set));
    json_object_set_boolean_member(root, "event_client",
                                   rr::is_event_client_path(set->path));
    for (Kind kind : kKinds)
      json_object_set_member(root, kind_name(kind),
                             json_bytes_list(list_of(set, kind)));
    print_json(root);
    return kExitOk;
  }
  std::printf("name          %s\n", escape_text(set->name).c_str());
  std::printf("path          %s\n", escape_text(set->path).c_str());
  std::printf("function      %s\n",
              function != nullptr ? escape_text(function).c_str() : "-");
  std::printf("uid           %u\n", cert_set_get_uid(set));
  std::printf("event client  %s\n",
              rr::is_event_client_path(set->path) ? "yes" : "no");
  for (Kind kind : kKinds) {
    char **list = list_of(set, kind);
    if (list == nullptr) {
      // The width of 12 plus two spaces puts the text in column 15, in line with the fixed labels
      // above.
      std::printf("%-12s  no list\n", kind_name(kind));
      continue;
    }
    size_t n = list_length(list);
    std::printf("%-12s  %s\n", kind_name(kind),
                n == 0 ? "empty" : plural(n, "id", "ids").c_str());
    for (size_t i = 0; i < n; ++i)
      std::printf("  %s\n", escape_text(list[i]).c_str());
  }
  return kExitOk;
}

int cmd_ids(const Invocation &inv) {
  g_auto(GStrv) ids = cert_set_get_all_cert_ids();
  // Holds pointers into the library's array, which stays alive until the function returns; sorting
  // moves the pointers and not the strings.
  std::vector<const char *> sorted;
  for (char **p = ids; p != nullptr && *p != nullptr; ++p) sorted.push_back(*p);
  std::sort(sorted.begin(), sorted.end(), [](const char *a, const char *b) {
    return std::strcmp(a, b) < 0;
  });
  if (inv.json) {
    JsonArray *array = json_array_new();
    for (const char *id : sorted) json_array_add_element(array, json_bytes(id));
    JsonObject *root = json_object_new();
    json_object_set_array_member(root, "ids", array);
    print_json(root);
    return kExitOk;
  }
  for (const char *id : sorted) std::printf("%s\n", escape_text(id).c_str());
  return kExitOk;
}

int cmd_in_use(const Invocation &inv) {
  const char *id = inv.args[0];
  bool in_use = cert_set_is_in_use(id) != 0;
  // Name the sets behind the answer; the answer itself is the library's.
  std::vector<std::string> users;
  for (const std::string &name : sorted_set_names()) {
    const cert_set *set = cert_set_lookup(name.c_str());
    // Event client sets are skipped to agree with the answer text, which speaks of the sets other
    // than those.
    if (set == nullptr || rr::is_event_client_path(set->path)) continue;
    for (Kind kind : kKinds) {
      if (list_holds(list_of(set, kind), id)) {
        users.push_back(name);
        // One hit is enough: without the break a set that lists the id as both ca and trusted
        // would be named twice.
        break;
      }
    }
  }
  std::vector<Kind> kinds = known_kinds(id);
  if (inv.json) {
    JsonObject *root = json_object_new();
    json_object_set_member(root, "id", json_bytes(id));
    json_object_set_boolean_member(root, "in_use", in_use);
    JsonArray *used_by = json_array_new();
    for (const std::string &name : users)
      json_array_add_element(used_by, json_bytes(name.c_str()));
    json_object_set_array_member(root, "used_by", used_by);
    JsonArray *known_as = json_array_new();
    for (Kind kind : kinds) json_array_add_string_element(known_as, kind_name(kind));
    json_object_set_array_member(root, "known_as", known_as);
    print_json(root);
  } else if (in_use) {
    // The answer and the names come from two separate searches, so the case of "in use" with no
    // set found gets its own wording.
    if (users.empty())
      std::printf("%s is in use.\n", quoted(id).c_str());
    else
      std::printf("%s is in use by: %s\n", quoted(id).c_str(),
                  join_names(users).c_str());
  } else {
    std::printf(
        "%s is not in use by any set other than the event client sets.\n",
        quoted(id).c_str());
  }
  // Goes to stderr so that the JSON on stdout stays a single document. It doesn't affect the exit
  // code.
  if (kinds.empty())
    std::fprintf(stderr, "certset: note: %s is not in the certificate inventory\n",
                 quoted(id).c_str());
  // The exit code is the answer for scripts: 0 for in use, 1 for not in use, with or without
  // --json.
  return in_use ? kExitOk : kExitFailed;
}

// ---- changing commands -----------------------------------------------------------

int cmd_create(const Invocation &inv) {
  const char *name = inv.args[0];
  cert_util_error_clear();
  int warnings_before = g_warnings;
  cert_set *set = cert_set_init_set(name, inv.args[1], inv.args[2], inv.args[3]);
  if (set == nullptr) {
    report_failure("cannot create the set " + quoted(name));
    return kExitFailed;
  }
  // The library creates the set even when its directory could not be made;
  // that is a failure the person has to hear about.
  bool directory_failed =
      cert_util_error_code() != 0 || g_warnings != warnings_before;
  // Kept as text now because commit clears the recorded error before it writes.
  std::string directory_error = recorded_error();
  // The final line repeats the recorded message: show it once.
  flush_warnings_before_recorded();
  std::string subject = "the set " + quoted(name);
  std::printf("Created %s with path %s, owned by uid %u", subject.c_str(),
              escape_text(set->path).c_str(), cert_set_get_uid(set));
  if (set->ca != nullptr)
    std::printf("; its ca list holds all %s",
                plural(list_length(set->ca), "CA certificate", "CA certificates")
                    .c_str());
  std::printf(".\n");
  if (!commit(inv, nullptr, set, subject)) return kExitFailed;
  // The set exists and is saved at this point, yet the command still exits with 1 so that a script
  // notices the directory problem.
  if (directory_failed) {
    std::fprintf(stderr,
                 "certset: %s was created and committed, but its directory could "
                 "not be fully provisioned%s\n",
                 subject.c_str(),
                 directory_error.empty() ? " (see the warnings above)"
                                         : directory_error.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

// Replaces the lists of |set| with |lists| (kinds with a null optional stay)
// and commits; shared by set, add and remove.
struct NewList {
  // False leaves the list as it is, and the other two fields are then not read.
  bool change = false;
  // Passes a null pointer to the library, so that the set has no list at all; with false and no
  // ids the list becomes empty instead.
  bool null_list = false;
  IdList ids;
};

int apply_and_commit(const Invocation &inv, cert_set *set, NewList (&lists)[kKindCount],
                     const std::string &subject) {
  // The inserts below modify the registered set in place, so the old state has to be copied first;
  // commit compares the two to tell what to switch. The copy is freed after the commit, when the
  // function returns.
  CertSetCopy old_state(cert_set_copy_set(set));
  for (Kind kind : kKinds) {
    NewList &list = lists[static_cast<int>(kind)];
    if (!list.change) continue;
    char **ids = list.null_list ? nullptr : list.ids.get();
    if (insert_list(set, kind, ids) != 0) {
      // The ids given were checked before; what is left is an id the set
      // already listed that the inventory no longer holds.
      std::string context = "cannot change " + subject;
      if (report_unknown_ids(list.ids.as_vector(), kind, context.c_str()) == 0)
        report_failure(context + ": the library refused the new " +
                       kind_name(kind) + " list");
      std::fprintf(stderr, "certset: %s was not changed\n", subject.c_str());
      return kExitFailed;
    }
  }
  return commit(inv, old_state.get(), set, subject) ? kExitOk : kExitFailed;
}

int cmd_set(const Invocation &inv) {
  const char *name = inv.args[0];
  cert_set *set = lookup_or_report(name);
  if (set == nullptr) return kExitFailed;
  std::string subject = "the set " + quoted(name);
  std::string context = "cannot change " + subject;
  // All lists are checked before the first one is touched, so a wrong id in the last list stops
  // the command while the set is still as it was.
  size_t unknown = 0;
  for (Kind kind : kKinds) {
    const ListChange &change = inv.changes[static_cast<int>(kind)];
    if (change.mode == ListChange::Mode::kReplace)
      unknown += report_unknown_ids(change.ids, kind, context.c_str());
  }
  if (unknown > 0) {
    std::fprintf(stderr, "certset: %s was not changed\n", subject.c_str());
    return kExitFailed;
  }
  NewList lists[kKindCount];
  for (Kind kind : kKinds) {
    const ListChange &change = inv.changes[static_cast<int>(kind)];
    NewList &list = lists[static_cast<int>(kind)];
    // kKeep leaves change false. kUnset sets null_list, and kEmpty ends up as a change with no
    // ids, which IdList::get turns into an array holding just the terminator.
    list.change = change.mode != ListChange::Mode::kKeep;
    list.null_list = change.mode == ListChange::Mode::kUnset;
    for (const char *id : change.ids) list.ids.add(id);
    if (!list.change) continue;
    if (list.null_list)
      std::printf("Dropping the %s list of %s.\n", kind_name(kind), subject.c_str());
    else if (list.ids.size() == 0)
      std::printf("Emptying the %s list of %s.\n", kind_name(kind), subject.c_str());
    else
      std::printf("Setting the %s list of %s to %s.\n", kind_name(kind),
                  subject.c_str(),
                  plural(list.ids.size(), "id", "ids").c_str());
  }
  return apply_and_commit(inv, set, lists, subject);
}

int cmd_add_remove(const Invocation &inv, bool add) {
  const char *name = inv.args[0];
  Kind kind;
  parse_kind(inv.args[1], &kind);  // checked while parsing
  // Needs at least the set name and the kind in args; the ids start at the third argument.
  std::vector<const char *> given(inv.args.begin() + 2, inv.args.end());
  cert_set *set = lookup_or_report(name);
  if (set == nullptr) return kExitFailed;
  std::string subject = "the set " + quoted(name);
  char **current = list_of(set, kind);

  NewList lists[kKindCount];
  NewList &list = lists[static_cast<int>(kind)];
  list.change = true;
  std::vector<const char *> changed, skipped;
  if (add) {
    std::string context = "cannot add to " + subject;
    if (report_unknown_ids(given, kind, context.c_str()) > 0) {
      std::fprintf(stderr, "certset: %s was not changed\n", subject.c_str());
      return kExitFailed;
    }
    std::unordered_set<std::string_view> listed;
    for (size_t i = 0; current != nullptr && current[i] != nullptr; ++i) {
      list.ids.add(current[i]);
      listed.insert(current[i]);
    }
    for (const char *id : given) {
      // insert() reports false both for an id the set lists already and for one repeated on the
      // command line. With a in the list and b b a given, b is added once, and the second b and a
      // are skipped.
      if (!listed.insert(id).second) {
        skipped.push_back(id);
        continue;
      }
      changed.push_back(id);
      list.ids.add(id);
    }
  } else {
    // Filters the current list, which keeps the remaining ids in their order and drops every
    // occurrence of a given id. From a, b, c with b and x given, a and c stay, b counts as changed
    // and x as skipped. Unlike add, no inventory check is made, so an id that has left the
    // inventory can still be removed.
    std::unordered_set<std::string_view> listed, dropped(given.begin(), given.end());
    for (size_t i = 0; current != nullptr && current[i] != nullptr; ++i) {
      listed.insert(current[i]);
      if (dropped.count(current[i]) == 0) list.ids.add(current[i]);
    }
    for (const char *id : given)
      (listed.count(id) != 0 ? changed : skipped).push_back(id);
  }
  for (const char *id : skipped)
    std::printf(add ? "%s is in the %s list of %s already.\n"
                    : "%s is not in the %s list of %s.\n",
                quoted(id).c_str(), kind_name(kind), subject.c_str());
  // Returns before any write, so repeating the same add or remove succeeds without a commit.
  if (changed.empty()) {
    std::printf("Nothing to change.\n");
    return kExitOk;
  }
  std::printf(add ? "Adding %s to the %s list of %s.\n"
                  : "Removing %s from the %s list of %s.\n",
              plural(changed.size(), "id", "ids").c_str(), kind_name(kind),
              subject.c_str());
  return apply_and_commit(inv, set, lists, subject);
}

int cmd_delete(const Invocation &inv) {
  const char *name = inv.args[0];
  cert_set *set = lookup_or_report(name);
  if (set == nullptr) return kExitFailed;
  std::string subject = "the set " + quoted(name);
  if (!inv.server) {
    // A removal commit frees the registered record: nothing of |set| is
    // used after it.
    if (!commit(inv, set, nullptr, subject)) return kExitFailed;
    std::printf(
        "Deleted %s. Its set directory is left in place; a server-mode delete "
        "removes it.\n",
        subject.c_str());
    return kExitOk;
  }
  // Counted beforehand because the teardown takes the set away and there is nothing left to count
  // afterwards.
  Switches switches = count_switches(set, nullptr);
  // The check after the teardown reads the recorded error, so one left over from an earlier call
  // would turn a good delete into a failure.
  cert_util_error_clear();
  if (cert_set_exit_flexible_set(&set) != 0) {
    report_failure("cannot delete " + subject);
    return kExitFailed;
  }
  // The teardown answers 0 whatever its commit did; the recorded error
  // tells whether all of it worked.
  if (cert_util_error_code() != 0) {
    report_failure("the teardown of " + subject +
                   " ran (the set is gone from this process), but not all of "
                   "it succeeded");
    return kExitFailed;
  }
  std::string switched = switches_text(switches);
  std::printf("Deleted %s: its directory was removed, %s; configuration saved.\n",
              subject.c_str(),
              switched.empty() ? "nothing to switch off"
                               : ("switched " + switched).c_str());
  return kExitOk;
}

int cmd_ca(const Invocation &inv, bool add) {
  const char *id = inv.args[0];
  // Only adding is guarded; a CA that is no longer in the inventory can be removed without
  // --force.
  if (add && !cert_set_is_ca(id) && !inv.force) {
    std::fprintf(stderr,
                 "certset: %s is not a CA certificate of the inventory (%s); "
                 "nothing changed. Use 'ca-add --force' to add it anyway.\n",
                 quoted(id).c_str(), known_as_text(id).c_str());
    return kExitFailed;
  }
  std::vector<std::string> clients, targets;
  for (const std::string &name : sorted_set_names()) {
    const cert_set *set = cert_set_lookup(name.c_str());
    if (set == nullptr || !rr::is_event_client_path(set->path)) continue;
    clients.push_back(name);
    // One test serves both directions: when adding, the targets are the sets that lack the id, and
    // when removing, those that have it. This must run before the library call, which changes the
    // lists it looks at.
    if (list_holds(set->ca, id) != add) targets.push_back(name);
  }
  cert_util_error_clear();
  int result = add ? cert_set_use_all_ca_certs_add(id)
                   : cert_set_use_all_ca_certs_remove(id);
  if (result != 0) {
    report_failure(std::string(add ? "adding " : "removing ") + "the CA " +
                   quoted(id) + (add ? " to" : " from") +
                   " the event client sets stopped at a set that failed");
    std::fprintf(stderr,
                 "certset: event client sets handled before it stay committed; "
                 "'certset list' shows the saved state\n");
    return kExitFailed;
  }
  // No client sets at all and no set in need of the change are told apart, though both exit with
  // 0.
  if (clients.empty()) {
    std::printf("There are no event client sets; nothing changed.\n");
  } else if (targets.empty()) {
    std::printf(add ? "Every event client set lists %s already; nothing changed.\n"
                    : "No event client set lists %s; nothing changed.\n",
                quoted(id).c_str());
  } else {
    std::printf(add ? "Added the CA %s to %s, each committed: %s\n"
                    : "Removed the CA %s from %s, each committed: %s\n",
                quoted(id).c_str(),
                plural(targets.size(), "event client set", "event client sets")
                    .c_str(),
                join_names(targets).c_str());
  }
  return kExitOk;
}

}  // namespace

// Takes effect for GLib messages whose domain has no handler of its own. It should be installed
// before start_library so that warnings from loading the configuration are caught too.
void install_log_handler() { g_log_set_default_handler(log_handler, nullptr); }

// Reading commands that succeed don't print waiting warnings themselves, so without this call at
// the end those would be lost.
void flush_library_warnings() { flush_warnings(); }

bool start_library(const Invocation &inv) {
  cert_util_error_clear();
  // Server mode works for the given uid or, without one, for the real uid of the process; the main
  // loop flag matters just in the other mode.
  int result = inv.server
                   ? cert_set_init_server(inv.uid_given ? inv.uid : getuid())
                   : cert_set_init(inv.mainloop ? 1 : 0);
  if (result == 0) return true;
  // A failed start with no recorded error is taken to mean that the lock was refused; anything
  // recorded is reported as a loading failure.
  if (cert_util_error_code() == 0) {
    flush_warnings();
    std::fprintf(stderr,
                 "certset: cannot start: the configuration lock was not granted "
                 "(another process holds it)\n");
  } else {
    report_failure("cannot start: the configuration could not be loaded");
  }
  return false;
}

// Expects inv.command to be set and start_library to have succeeded. The result is the exit code
// of the tool; the return after the switch covers a value outside the enumerators.
int run_command(const Invocation &inv) {
  switch (inv.command->command) {
    case Command::kList: return cmd_list(inv);
    case Command::kShow: return cmd_show(inv);
    case Command::kIds: return cmd_ids(inv);
    case Command::kInUse: return cmd_in_use(inv);
    case Command::kCreate: return cmd_create(inv);
    case Command::kSet: return cmd_set(inv);
    case Command::kAdd: return cmd_add_remove(inv, true);
    case Command::kRemove: return cmd_add_remove(inv, false);
    case Command::kDelete: return cmd_delete(inv);
    case Command::kCaAdd: return cmd_ca(inv, true);
    case Command::kCaRemove: return cmd_ca(inv, false);
    case Command::kHelp: return kExitOk;  // answered while parsing
  }
  return kExitUsage;
}

}  // namespace certset
