// certset driven as a person drives it: the built program, run as a child
// process against a scratch device laid out from examples/, with the
// certificate service running. Every case looks at what the person sees
// (exit status, stdout, stderr) and at what is left on disk (the cert-set
// configuration, the set directories, the switch log).
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "scratch.h"

namespace {

using Env = std::map<std::string, std::optional<std::string>>;
using Strings = std::vector<std::string>;

// Reads a file of examples/ in the source tree. A file that cannot be read gives an empty string,
// and lay_out() turns that into a failed assertion, so a missing example does not pass for a
// device without sets.
std::string example(const char *name) {
  g_autofree char *text = nullptr;
  std::string path = std::string(RR_SOURCE_DIR) + "/examples/" + name;
  if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) return "";
  return text;
}

// The "path=" values of a cert-set configuration, in file order.
Strings set_paths(const std::string &conf) {
  // The configuration is searched as plain text, without regard to groups: a line counts when it
  // starts with exactly "path=". The 5 added to the pointer is the length of that prefix, so
  // "path=event/client/ftp/0" gives "event/client/ftp/0".
  Strings paths;
  g_auto(GStrv) lines = g_strsplit(conf.c_str(), "\n", -1);
  for (char **line = lines; *line != nullptr; ++line)
    if (g_str_has_prefix(*line, "path=")) paths.emplace_back(*line + 5);
  return paths;
}

// An empty needle is found in any text, so a case table that holds "" for an expected message
// checks nothing about that stream.
bool contains(const std::string &haystack, const std::string &needle) {
  return haystack.find(needle) != std::string::npos;
}

// The cert-set configuration as it is on disk. Lists come back in their
// stored form; nullopt stands for a missing group or key.
class Conf {
 public:
  // The file is read once, here. An object made before a command does not see what the command
  // wrote, which is why the tests build a new Conf after each change they look at.
  explicit Conf(const std::string &path) : file_(g_key_file_new()) {
    // A failed load is not reported here. The lookups then find no groups and answer as for
    // missing keys, and loaded() is what tells an unreadable file from one without sets.
    loaded_ = g_key_file_load_from_file(file_, path.c_str(), G_KEY_FILE_NONE, nullptr);
  }
  ~Conf() { g_key_file_free(file_); }
  // The object owns the GKeyFile and frees it in its destructor. A copy would hold the same
  // pointer and free it a second time.
  Conf(const Conf &) = delete;
  Conf &operator=(const Conf &) = delete;

  bool loaded() const { return loaded_; }
  bool has_set(const std::string &name) const {
    return g_key_file_has_group(file_, name.c_str());
  }
  std::optional<std::string> value(const std::string &group, const char *key) const {
    // The string belongs to the caller and g_autofree releases it on return, so it is copied into
    // a std::string first.
    g_autofree char *v = g_key_file_get_value(file_, group.c_str(), key, nullptr);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
  std::optional<Strings> list(const std::string &group, const char *key) const {
    // Asking for the key first keeps two states apart: a missing group or key gives nullopt, while
    // a key with nothing after the "=" gives an empty list. Tests of dropped and emptied lists
    // depend on the difference.
    if (!g_key_file_has_key(file_, group.c_str(), key, nullptr)) return std::nullopt;
    gsize n = 0;
    // GKeyFile splits at ";" and a closing ";" adds no item, so "a;b;" gives two. Percent escapes
    // mean nothing to GKeyFile and stay as they are in the file.
    g_auto(GStrv) items = g_key_file_get_string_list(file_, group.c_str(), key, &n, nullptr);
    Strings out;
    for (gsize i = 0; i < n; ++i) out.emplace_back(items[i]);
    return out;
  }

 private:
  GKeyFile *file_;
  bool loaded_ = false;
};

// A parsed JSON document.
class Json {
 public:
  explicit Json(const std::string &text) : parser_(json_parser_new()) {
    GError *error = nullptr;
    // On failure the parser fills in error, whose text is kept for the assertion messages and
    // which has to be freed here.
    ok_ = json_parser_load_from_data(parser_, text.c_str(), static_cast<gssize>(text.size()),
                                     &error);
    if (error != nullptr) {
      error_ = error->message;
      g_error_free(error);
    }
  }
  ~Json() { g_object_unref(parser_); }
  Json(const Json &) = delete;
  Json &operator=(const Json &) = delete;

  // Loading can succeed without leaving a root node, as with empty text, so both conditions are
  // checked. object() does not check again: call it after ok() has returned true.
  bool ok() const { return ok_ && json_parser_get_root(parser_) != nullptr; }
  const std::string &error() const { return error_; }
  // The object belongs to the parser. Pointers taken from it are good while this Json lives and
  // must not be released by the caller.
  JsonObject *object() const { return json_node_get_object(json_parser_get_root(parser_)); }

 private:
  JsonParser *parser_;
  bool ok_ = false;
  std::string error_;
};

// Returning a std::set makes the order of the members irrelevant, while comparing whole sets still
// fails for a missing key as well as for an extra one.
std::set<std::string> member_names(JsonObject *object) {
  std::set<std::string> names;
  GList *members = json_object_get_members(object);
  for (GList *m = members; m != nullptr; m = m->next)
    names.insert(static_cast<const char *>(m->data));
  // Frees the list cells alone; the names in them belong to the JSON object.
  g_list_free(members);
  return names;
}

// The bytes a JSON value of certset stands for: a string, or the "hex"
// member of the object used for bytes that are not UTF-8.
std::string bytes_of(JsonNode *node) {
  // The node has to be a string or an object with a "hex" member. A number or a null yields no
  // string to build the result from.
  if (JSON_NODE_HOLDS_VALUE(node)) return json_node_get_string(node);
  const char *hex = json_object_get_string_member(json_node_get_object(node), "hex");
  std::string bytes;
  // Takes two digits at a time: "6f" gives 6 * 16 + 15 = 111, the letter "o". The loop stops when
  // fewer than two digits are left, so a single last digit adds no byte.
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
    bytes += static_cast<char>(g_ascii_xdigit_value(hex[i]) * 16 +
                               g_ascii_xdigit_value(hex[i + 1]));
  return bytes;
}

Strings string_array(JsonObject *object, const char *member) {
  Strings out;
  // For a JSON null the array pointer is null and the result is empty, the same as for an empty
  // array. Tests that care about the difference ask json_object_get_null_member() as well.
  JsonArray *array = json_object_get_array_member(object, member);
  for (guint i = 0; array != nullptr && i < json_array_get_length(array); ++i)
    out.push_back(bytes_of(json_array_get_element(array, i)));
  return out;
}

// Works on its own copy, so a test can compare a list with its sorted form and still have the
// order in which it arrived.
Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The ids are in decoded form and in byte order, where the capital "W" comes before the small
// letters. The literal is split after \xBC because a hex escape takes in all hex digits that
// follow, and the "d" of "d Root" is one.
const Strings kAllCas = {"Werk S\xC3\xBC" "d Root CA", "intermediate_ca_web", "mail_relay_ca",
                         "partner_root_ca_2026", "root_ca_2024"};
// The first id of kAllCas as the configuration file stores it: a space is %20 and the two UTF-8
// bytes of the umlaut are %C3%BC. Conf::list() does not decode, so checks against the file need
// this form and checks of the enabled ids the other one.
const char kSuedStored[] = "Werk%20S%C3%BCd%20Root%20CA";

// ---- a scratch device from examples/ and a running service -------------------------

class CertsetTest : public ::testing::Test {
 protected:
  // The files and set directories are laid out first, so the service starts on a complete device.
  // If it does not start, its log becomes the failure message.
  void SetUp() override {
    lay_out(example("cert_properties.conf"), example("cert_set.conf"));
    ASSERT_TRUE(service_.start()) << service_.log();
  }

  void lay_out(const std::string &properties, const std::string &sets) {
    ASSERT_FALSE(properties.empty());
    ASSERT_FALSE(sets.empty());
    scratch_.write_properties(properties);
    scratch_.write_cert_sets(sets);
    // Makes one directory for each path the configuration names. They start without enabled
    // certificates, so what a test later finds enabled was switched on by the commands it ran.
    for (const std::string &path : set_paths(sets)) scratch_.make_set_dir(path);
  }

  // args is taken by value, so putting the program path in front changes just this copy and
  // callers may pass the same list again. env applies to this one run, for example to shorten a
  // timeout.
  rr_test::RunResult certset(Strings args, const Env &env = {}) {
    args.insert(args.begin(), rr_test::binary_path("certset"));
    return rr_test::run_program(args, "", env);
  }

  // Returns the whole text of the file, so comparing it before and after a command also notices
  // changed comments, order or spacing that Conf would not show.
  std::string conf_text() const { return scratch_.read_file(scratch_.cert_set_conf()); }

  rr_test::ScratchPrefix scratch_;
  // Must stay declared after scratch_: members are built in order of declaration and destroyed in
  // reverse, so the scratch tree exists before the service object refers to it and outlives it.
  rr_test::ServiceProcess service_{scratch_};
};

std::string describe(const rr_test::RunResult &r) {
  return "exit " + std::to_string(r.exit_code) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

// ---- reading -----------------------------------------------------------------------

TEST_F(CertsetTest, ListShowsEverySetWithItsListSizes) {
  rr_test::RunResult r = certset({"list"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  std::map<std::string, Strings> rows;
  g_auto(GStrv) lines = g_strsplit(r.out.c_str(), "\n", -1);
  // Splitting an empty output gives a vector with nothing but its null terminator. Going on would
  // make the loop below start behind that terminator, hence an assertion that ends the test.
  ASSERT_NE(lines[0], nullptr);
  EXPECT_TRUE(g_str_has_prefix(lines[0], "NAME")) << r.out;
  // Starts behind the heading. The newline at the end of the output leaves an empty last piece,
  // which yields no words and is passed over.
  for (char **line = lines + 1; *line != nullptr; ++line) {
    // Each space ends a cell, so a run of padding spaces gives empty cells. They are dropped
    // below, which keeps the test independent of the column widths.
    g_auto(GStrv) cells = g_strsplit_set(*line, " ", -1);
    Strings words;
    for (char **c = cells; *c != nullptr; ++c)
      if (**c != '\0') words.emplace_back(*c);
    if (!words.empty()) rows[words[0]] = Strings(words.begin() + 1, words.end());
  }
  // path, uid, cert, ca, trusted; "-" for a list the set does not have.
  std::map<std::string, Strings> expected = {
      {"event_ftp", {"event/client/ftp/0", "0", "-", "4", "1"}},
      {"event_http", {"event/client/http/0", "0", "1", "4", "-"}},
      {"event_smtp", {"event/client/smtp/0", "0", "1", "4", "-"}},
      {"syslog_tls", {"syslog/client/tls/0", "0", "1", "1", "1"}},
      {"web_server", {"web/server/https/0", "0", "1", "2", "0"}},
  };
  // The table keeps a missing list apart from an empty one: event_ftp has no cert list and shows
  // "-", while web_server has an empty trusted list and shows "0". The rows are keyed by name, so
  // the order in which they are printed is not part of this comparison.
  EXPECT_EQ(rows, expected) << r.out;
}

TEST_F(CertsetTest, ShowPrintsEveryListInOrder) {
  rr_test::RunResult r = certset({"show", "event_ftp"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "path          event/client/ftp/0\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "function      event\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "event client  yes\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "cert          no list\n")) << r.out;
  // Heading and ids are looked for as one piece of text, which also proves their order and that
  // nothing stands between them.
  EXPECT_TRUE(contains(r.out,
                       "ca            4 ids\n  root_ca_2024\n  intermediate_ca_web\n"
                       "  mail_relay_ca\n  Werk S\xC3\xBC" "d Root CA\n"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "trusted       1 id\n  ftp_upload_server\n")) << r.out;
}

TEST_F(CertsetTest, JsonOfEveryReadingCommandParsesWithTheDocumentedKeys) {
  {
    rr_test::RunResult r = certset({"list", "--json"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    Json json(r.out);
    ASSERT_TRUE(json.ok()) << json.error() << "\n" << r.out;
    // Comparing the full set of names means that a key added to the output fails here until the
    // test lists it too.
    EXPECT_EQ(member_names(json.object()), std::set<std::string>{"sets"});
    JsonArray *sets = json_object_get_array_member(json.object(), "sets");
    ASSERT_EQ(json_array_get_length(sets), 5u);
    Strings names;
    for (guint i = 0; i < json_array_get_length(sets); ++i) {
      JsonObject *set = json_array_get_object_element(sets, i);
      EXPECT_EQ(member_names(set),
                (std::set<std::string>{"name", "path", "uid", "cert_count", "ca_count",
                                       "trusted_count"}));
      names.push_back(json_object_get_string_member(set, "name"));
      if (names.back() == "event_ftp") {
        // JSON null is the counterpart of the "-" in the text table: event_ftp has no cert list,
        // which is not the same as a count of 0.
        EXPECT_TRUE(json_object_get_null_member(set, "cert_count"));
        EXPECT_EQ(json_object_get_int_member(set, "ca_count"), 4);
        EXPECT_EQ(json_object_get_int_member(set, "trusted_count"), 1);
        EXPECT_STREQ(json_object_get_string_member(set, "path"), "event/client/ftp/0");
        EXPECT_EQ(json_object_get_int_member(set, "uid"), 0);
      }
    }
    // The names were collected in output order, so comparing them with a sorted copy proves the
    // order of the array itself.
    EXPECT_EQ(names, sorted(names)) << "sets come sorted by name";
  }
  {
    rr_test::RunResult r = certset({"show", "--json", "event_http"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    Json json(r.out);
    ASSERT_TRUE(json.ok()) << json.error() << "\n" << r.out;
    JsonObject *set = json.object();
    EXPECT_EQ(member_names(set),
              (std::set<std::string>{"name", "path", "function", "uid", "event_client", "cert",
                                     "ca", "trusted"}));
    EXPECT_STREQ(json_object_get_string_member(set, "function"), "event");
    EXPECT_TRUE(json_object_get_boolean_member(set, "event_client"));
    EXPECT_EQ(string_array(set, "cert"), Strings{"device_identity"});
    EXPECT_EQ(string_array(set, "ca"),
              (Strings{"root_ca_2024", "intermediate_ca_web", "mail_relay_ca",
                       "Werk S\xC3\xBC" "d Root CA"}));
    // string_array() would return an empty list here whether the member is null or an empty array,
    // so null is asked for directly.
    EXPECT_TRUE(json_object_get_null_member(set, "trusted"));
  }
  {
    rr_test::RunResult r = certset({"ids", "--json"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    Json json(r.out);
    ASSERT_TRUE(json.ok()) << json.error() << "\n" << r.out;
    EXPECT_EQ(member_names(json.object()), std::set<std::string>{"ids"});
    // The expected ids are own certificates; CAs such as root_ca_2024 and the trusted
    // ftp_upload_server are left out of the answer.
    EXPECT_EQ(string_array(json.object(), "ids"),
              (Strings{"device_identity", "syslog_client_2026", "webserver_2025",
                       "webserver_2026"}));
  }
  {
    rr_test::RunResult r = certset({"in-use", "root_ca_2024", "--json"});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    Json json(r.out);
    ASSERT_TRUE(json.ok()) << json.error() << "\n" << r.out;
    EXPECT_EQ(member_names(json.object()),
              (std::set<std::string>{"id", "in_use", "used_by", "known_as"}));
    EXPECT_TRUE(json_object_get_boolean_member(json.object(), "in_use"));
    // event_http and event_ftp list root_ca_2024 as well, yet they are not named: lists of event
    // client sets do not count as use.
    EXPECT_EQ(string_array(json.object(), "used_by"), (Strings{"syslog_tls", "web_server"}));
    EXPECT_EQ(string_array(json.object(), "known_as"), Strings{"ca"});
  }
}

TEST_F(CertsetTest, InUseAnswersLikeGrep) {
  struct Case {
    const char *id;
    int exit_code;
    const char *out;
    const char *err;
  };
  // Exit status 0 means in use and 1 means not in use, as grep does for found and not found. An id
  // missing from the inventory still gets the answer 1, together with a note on stderr. Status 2
  // is left for the case that no answer could be given.
  const Case cases[] = {
      {"root_ca_2024", 0, "in use by: syslog_tls, web_server", ""},
      {"webserver_2026", 0, "in use by: web_server", ""},
      // Lists of event client sets do not count, cert and trusted included.
      {"device_identity", 1, "not in use", ""},
      {"ftp_upload_server", 1, "not in use", ""},
      {"webserver_2025", 1, "not in use", ""},
      {"no_such_cert", 1, "not in use", "'no_such_cert' is not in the certificate inventory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    rr_test::RunResult r = certset({"in-use", c.id});
    EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
    EXPECT_TRUE(contains(r.out, c.out)) << r.out;
    // Where the table holds an empty string this passes with whatever stderr contains; it has an
    // effect for no_such_cert alone.
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
  }
}

// ---- changing, through the certificate service --------------------------------------

TEST_F(CertsetTest, CreateCommitsAnEventClientSetWithEveryCa) {
  rr_test::RunResult r = certset({"create", "alarm_http", "event", "client", "http"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  // The number at the end is the first one free for this function, actor and service: event_http
  // has event/client/http/0, so the new set gets 1.
  EXPECT_TRUE(contains(r.out, "path event/client/http/1")) << r.out;
  EXPECT_TRUE(contains(r.out, "the certificate service switched 5 certificates on")) << r.out;

  Conf conf(scratch_.cert_set_conf());
  ASSERT_TRUE(conf.loaded());
  EXPECT_EQ(conf.value("alarm_http", "path"), "event/client/http/1");
  std::optional<Strings> ca = conf.list("alarm_http", "ca");
  ASSERT_TRUE(ca.has_value());
  // The new set lists all five CAs of the inventory, one more than the four in the event client
  // sets of the example.
  EXPECT_EQ(ca->size(), 5u);
  EXPECT_TRUE(std::find(ca->begin(), ca->end(), kSuedStored) != ca->end());
  // The file holds the umlaut id in its percent-encoded form, while the enabled ids come back
  // decoded, so the two checks use different spellings of the same id.
  EXPECT_EQ(scratch_.enabled_ids("event/client/http/1"), kAllCas);
  // One log line for each certificate switched on, which agrees with the five reported on stdout.
  EXPECT_EQ(scratch_.switch_log_lines().size(), 5u);
  // The header of the file survives the rewrite.
  EXPECT_TRUE(g_str_has_prefix(conf_text().c_str(), "# Certificate sets of the device"));

  // A plain set starts without lists. Its function directory is new, and
  // the library gives the set directory group 0 then, which only root may
  // do: an ordinary user hears that the set is there but its directory is
  // not as it should be.
  r = certset({"create", "vpn", "vpn", "client", "ipsec"});
  // Printed for root and for an ordinary user alike, because the commit itself succeeds in both
  // cases; what differs is the exit status below.
  EXPECT_TRUE(contains(r.out, "Committed the set 'vpn': nothing to switch")) << r.out;
  if (getuid() == 0) {
    EXPECT_EQ(r.exit_code, 0) << describe(r);
  } else {
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "the set 'vpn' was created and committed, but its directory "
                                "could not be fully provisioned: Failed to set ownership"))
        << r.err;
    // The ownership message is already part of the final error line, so it must not appear a
    // second time as a library warning.
    EXPECT_FALSE(contains(r.err, "library warning: Failed to set ownership")) << r.err;
  }
  Conf after(scratch_.cert_set_conf());
  EXPECT_EQ(after.value("vpn", "path"), "vpn/client/ipsec/0");
  // The key is absent, not empty: filling the ca list by default is for event client sets, and vpn
  // is none.
  EXPECT_FALSE(after.list("vpn", "ca").has_value());
}

TEST_F(CertsetTest, AddRemoveAndSetEditListsAndCommit) {
  rr_test::RunResult r = certset({"add", "web_server", "ca", "mail_relay_ca", "root_ca_2024"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  // An id that is already listed does not make the command fail. It is reported and passed over,
  // and mail_relay_ca, named in the same call, is still added.
  EXPECT_TRUE(contains(r.out, "'root_ca_2024' is in the ca list of the set 'web_server' already"))
      << r.out;
  // The new id goes to the end and the ids already there keep their order.
  EXPECT_EQ(Conf(scratch_.cert_set_conf()).list("web_server", "ca"),
            (Strings{"intermediate_ca_web", "root_ca_2024", "mail_relay_ca"}));
  // The two ids listed from the start do not show up, because the set directory began empty and
  // the service switched on just the difference, which is mail_relay_ca.
  EXPECT_EQ(scratch_.enabled_ids("web/server/https/0"), Strings{"mail_relay_ca"});

  r = certset({"remove", "web_server", "ca", "mail_relay_ca", "intermediate_ca_web"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_EQ(Conf(scratch_.cert_set_conf()).list("web_server", "ca"), Strings{"root_ca_2024"});
  // intermediate_ca_web was listed but never enabled in this scratch directory. Switching it off
  // does no harm, and mail_relay_ca is gone again.
  EXPECT_EQ(scratch_.enabled_ids("web/server/https/0"), Strings{});

  // Replaces the lists named, keeps the others; empty and dropped lists
  // stay apart in the file.
  r = certset({"set", "syslog_tls", "--cert", "device_identity", "--cert=syslog_client_2026",
               "--cert", "device_identity", "--no-trusted", "--unset-ca"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  Conf conf(scratch_.cert_set_conf());
  // device_identity was given twice and is stored once, at its first position. The call mixes
  // "--cert ID" and "--cert=ID", and both spellings add to the same list in command line order.
  EXPECT_EQ(conf.list("syslog_tls", "cert"), (Strings{"device_identity", "syslog_client_2026"}));
  // --no-trusted leaves the key with an empty value, whereas --unset-ca removes the key, so the
  // first gives an empty list and the second nullopt.
  EXPECT_EQ(conf.list("syslog_tls", "trusted"), Strings{});
  EXPECT_FALSE(conf.list("syslog_tls", "ca").has_value());
  // Another set, changed earlier in this test, still holds what the remove command left there.
  EXPECT_EQ(conf.list("web_server", "ca"), Strings{"root_ca_2024"});
}

TEST_F(CertsetTest, EditsThatChangeNothingCommitNothing) {
  std::string before = conf_text();
  const Strings cases[] = {
      {"add", "web_server", "ca", "root_ca_2024"},
      {"remove", "web_server", "trusted", "ftp_upload_server"},
      {"remove", "event_http", "trusted", "ftp_upload_server"},  // no trusted list at all
  };
  for (const Strings &args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    rr_test::RunResult r = certset(args);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "Nothing to change.")) << r.out;
  }
  // One comparison after the loop is enough: a write by one of the commands would still show here,
  // down to a moved comment.
  EXPECT_EQ(conf_text(), before);
  EXPECT_TRUE(scratch_.switch_log_lines().empty());
}

TEST_F(CertsetTest, CaAddAndRemoveFollowTheEventClientSets) {
  rr_test::RunResult r = certset({"ca-add", "partner_root_ca_2026"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "to 3 event client sets, each committed: event_ftp, event_http, "
                              "event_smtp"))
      << r.out;
  {
    Conf conf(scratch_.cert_set_conf());
    for (const char *set : {"event_ftp", "event_http", "event_smtp"}) {
      std::optional<Strings> ca = conf.list(set, "ca");
      ASSERT_TRUE(ca.has_value()) << set;
      // The CA is appended to each list, so it has to be the last item.
      EXPECT_EQ(ca->back(), "partner_root_ca_2026") << set;
    }
    // web_server is not an event client set, so its ca list stays out of ca-add even though it
    // lists CAs too.
    EXPECT_EQ(conf.list("web_server", "ca"), (Strings{"intermediate_ca_web", "root_ca_2024"}));
    // The four CAs listed before are not switched again; the one new id is what the service
    // enabled.
    EXPECT_EQ(scratch_.enabled_ids("event/client/smtp/0"), Strings{"partner_root_ca_2026"});
  }

  r = certset({"ca-add", "partner_root_ca_2026"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  // Adding the same CA again is a success that changes nothing, so the command can be repeated
  // without harm.
  EXPECT_TRUE(contains(r.out, "lists 'partner_root_ca_2026' already; nothing changed")) << r.out;

  r = certset({"ca-remove", "partner_root_ca_2026"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "from 3 event client sets")) << r.out;
  Conf conf(scratch_.cert_set_conf());
  for (const char *set : {"event_ftp", "event_http", "event_smtp"}) {
    std::optional<Strings> ca = conf.list(set, "ca");
    ASSERT_TRUE(ca.has_value()) << set;
    // Five after the add less the one removed gives back the four ids of the example.
    EXPECT_EQ(ca->size(), 4u) << set;
  }
  EXPECT_EQ(scratch_.enabled_ids("event/client/smtp/0"), Strings{});

  // An id the inventory does not hold as a CA goes in only when forced.
  r = certset({"ca-add", "webserver_2026"});
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "it is known as an own certificate")) << r.err;
  r = certset({"ca-add", "--force", "brand_new_ca"});
  EXPECT_EQ(r.exit_code, 0) << describe(r);
  // The forced id reaches the file although the inventory does not know it. It is last in the list
  // because ca-add appends.
  EXPECT_EQ(Conf(scratch_.cert_set_conf()).list("event_ftp", "ca")->back(), "brand_new_ca");
}

TEST_F(CertsetTest, DeleteInClientModeLeavesTheDirectoryToTheServer) {
  rr_test::RunResult r = certset({"delete", "syslog_tls"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  // The set has one cert, one ca and one trusted id, as the table of the list test shows, and 1 +
  // 1 + 1 makes 3.
  EXPECT_TRUE(contains(r.out, "switched 3 certificates off")) << r.out;
  EXPECT_FALSE(Conf(scratch_.cert_set_conf()).has_set("syslog_tls"));
  // The set is gone from the configuration while its directory remains; in client mode the tool
  // does not remove it. The server mode test expects the opposite.
  EXPECT_TRUE(g_file_test((scratch_.cert_root() + "syslog/client/tls/0").c_str(),
                          G_FILE_TEST_IS_DIR));
  Strings log = scratch_.switch_log_lines();
  ASSERT_EQ(log.size(), 3u);
  // The own certificate comes first in the log, and the log names the set by its path and not by
  // its configured name.
  EXPECT_TRUE(contains(log[0], "off id=\"syslog_client_2026\" set=\"syslog/client/tls/0\""))
      << log[0];
}

TEST_F(CertsetTest, ServerModeSwitchesDirectlyAndTearsDown) {
  // With the service stopped, a certificate that ends up enabled can only have been switched by
  // the tool itself, which is what server mode is for.
  ASSERT_EQ(service_.stop(), 0);
  rr_test::RunResult r = certset({"--server", "add", "web_server", "ca", "mail_relay_ca"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "switched 1 certificate on directly")) << r.out;
  EXPECT_EQ(scratch_.enabled_ids("web/server/https/0"), Strings{"mail_relay_ca"});

  r = certset({"--server", "delete", "web_server"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  EXPECT_TRUE(contains(r.out, "its directory was removed")) << r.out;
  EXPECT_FALSE(Conf(scratch_.cert_set_conf()).has_set("web_server"));
  // Tests for existence of any kind, not just for a directory, so nothing at all may be left under
  // that path.
  EXPECT_FALSE(g_file_test((scratch_.cert_root() + "web/server/https/0").c_str(),
                           G_FILE_TEST_EXISTS));
}

TEST_F(CertsetTest, ServerModeGivesNewSetsTheUidAsked) {
  ASSERT_EQ(service_.stop(), 0);
  rr_test::RunResult r = certset({"--server=4321", "create", "ntp", "ntp", "server", "nts"});
  if (getuid() == 0) {
    EXPECT_EQ(r.exit_code, 0) << describe(r);
  } else {
    // Only root can hand a directory to another uid: the set is committed,
    // and the tool says the directory is not what it should be.
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "was created and committed, but its directory could not "
                                "be fully provisioned"))
        << r.err;
  }
  // Run without --server and with the service stopped: the reading commands take their answer from
  // the configuration and need no service.
  rr_test::RunResult show = certset({"show", "ntp", "--json"});
  ASSERT_EQ(show.exit_code, 0) << describe(show);
  Json json(show.out);
  ASSERT_TRUE(json.ok()) << json.error();
  // The uid asked for is recorded even where handing over the directory failed, as a number in
  // JSON and as text in the file.
  EXPECT_EQ(json_object_get_int_member(json.object(), "uid"), 4321);
  EXPECT_EQ(Conf(scratch_.cert_set_conf()).value("ntp", "uid"), "4321");
}

TEST_F(CertsetTest, MainLoopSendCommitsLikeThePlainOne) {
  rr_test::RunResult r = certset({"--mainloop", "add", "web_server", "trusted", "ftp_upload_server"});
  ASSERT_EQ(r.exit_code, 0) << describe(r);
  // web_server starts with an empty trusted list, so the added id is the whole list afterwards.
  EXPECT_EQ(Conf(scratch_.cert_set_conf()).list("web_server", "trusted"),
            Strings{"ftp_upload_server"});
  EXPECT_EQ(scratch_.enabled_ids("web/server/https/0"), Strings{"ftp_upload_server"});
}

// ---- refusals --------------------------------------------------------------------------

TEST_F(CertsetTest, RefusalsNameTheProblemAndChangeNothing) {
  struct Case {
    Strings args;
    const char *err;
  };
  // Errors found by the tool stand beside errors of the library, which carry a code. In the set
  // case the --cert id is valid and the --ca id is not: the whole command has to be refused, and
  // the file comparison at the end shows that the valid half was not saved either.
  const Case cases[] = {
      {{"add", "web_server", "ca", "bogus"},
       "'bogus' is not a known CA certificate id (it is not in the certificate inventory)"},
      {{"add", "web_server", "trusted", "webserver_2026"},
       "'webserver_2026' is not a known trusted certificate id (it is known as an own "
       "certificate)"},
      {{"set", "web_server", "--cert", "webserver_2025", "--ca", "device_identity"},
       "'device_identity' is not a known CA certificate id"},
      {{"show", "nope"}, "there is no set named 'nope'"},
      {{"add", "nope", "ca", "root_ca_2024"}, "there is no set named 'nope'"},
      {{"delete", "nope"}, "there is no set named 'nope'"},
      // A quote in a name cannot end the quoted name early.
      {{"show", "x' exists. 'y"}, "there is no set named 'x\\' exists. \\'y'\n"},
      {{"create", "event_http", "event", "client", "http"},
       "cannot create the set 'event_http': Certificate set name 'event_http' exists (code 14)"},
      {{"create", "x", "event", "Client", "http"},
       "cannot create the set 'x': event/Client/http is not a valid path (code 13)"},
      {{"create", "x", "../etc", "client", "http"}, "is not a valid path (code 13)"},
      {{"create", "bad]name", "event", "client", "http"},
       "cannot create the set 'bad]name': "},
      {{"ca-add", "bogus"}, "'bogus' is not a CA certificate of the inventory"},
  };
  std::string before = conf_text();
  for (const Case &c : cases) {
    // Uses the first two arguments as a label, so a case added to the table needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    rr_test::RunResult r = certset(c.args);
    // A command that is well formed but refused exits with 1; wrong usage exits with 2.
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    // The message the final line repeats is not printed twice.
    EXPECT_FALSE(contains(r.err, "library warning: Certificate set name")) << r.err;
  }
  // The cases run one after another on the same device, so this single comparison covers them all.
  EXPECT_EQ(conf_text(), before);
  EXPECT_TRUE(scratch_.switch_log_lines().empty());
}

TEST_F(CertsetTest, AStaleIdInAListIsNamed) {
  // The set lists a CA that is no longer installed: the library refuses
  // every new version of that list, and the tool says which id it is.
  std::string sets = example("cert_set.conf");
  std::string from = "ca=intermediate_ca_web;root_ca_2024;";
  // Guards the replacement below: if the example no longer held this line, find() would return
  // npos and replace() would throw instead of failing with a readable message.
  ASSERT_TRUE(contains(sets, from));
  sets.replace(sets.find(from), from.size(), "ca=intermediate_ca_web;retired_ca_2019;");
  scratch_.write_cert_sets(sets);
  rr_test::RunResult r = certset({"add", "web_server", "ca", "mail_relay_ca"});
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  // The id reported is the old one in the list, not mail_relay_ca, which is a known CA. The person
  // learns which entry blocks the change.
  EXPECT_TRUE(contains(r.err, "'retired_ca_2019' is not a known CA certificate id")) << r.err;
  EXPECT_TRUE(contains(r.err, "the set 'web_server' was not changed")) << r.err;
  // Compared with the edited text that the test wrote, not with the example it was made from.
  EXPECT_EQ(conf_text(), sets);
}

TEST_F(CertsetTest, AChangeTheServiceDoesNotConfirmIsNotSaved) {
  ASSERT_EQ(service_.stop(), 0);
  // Taken after the service has stopped and before the command runs. Nothing is left to confirm
  // the change, so the tool has to give up and leave the file at exactly this text.
  std::string before = conf_text();
  rr_test::RunResult r = certset({"add", "web_server", "ca", "mail_relay_ca"},
                                 {{"CERT_SERVICE_TIMEOUT_MS", "2000"}});
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "the change of the set 'web_server' was not applied: the "
                              "certificate service did not confirm it, and the configuration "
                              "file is unchanged: Error configuring certs (code 1)"))
      << r.err;
  EXPECT_EQ(conf_text(), before);
}

TEST_F(CertsetTest, AChangeAppliedButNotSavedSaysSo) {
  // The configuration folder is read-only for the tool: the service applies
  // the change, the rewrite fails. Root ignores folder modes, so as root the
  // tool runs as nobody, with the certificate group so that the service
  // serves it.
  const std::string folder = scratch_.at("etc/certs");
  // The lock file has to exist before the folder becomes read-only, since creating a file needs
  // write permission on its folder.
  int fd = open(scratch_.lock_file().c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  // open() reduces the requested mode by the umask, for example 0666 to 0644 with a umask of 022.
  // chmod() does not, and the other user must be able to open the lock file for writing.
  ASSERT_EQ(chmod(scratch_.lock_file().c_str(), 0666), 0);
  // The configuration file itself stays writable, so that the mode of the folder is the one thing
  // that keeps the tool from saving.
  ASSERT_EQ(chmod(scratch_.cert_set_conf().c_str(), 0666), 0);
  ASSERT_EQ(chmod(scratch_.properties_conf().c_str(), 0644), 0);
  Strings prefix;
  if (getuid() == 0) {
    // Checked before the folder is made read-only, so skipping leaves no changed folder mode
    // behind.
    if (!g_file_test("/usr/bin/setpriv", G_FILE_TEST_IS_EXECUTABLE))
      GTEST_SKIP() << "needs setpriv to run the tool as another user";
    // The other user has to be able to pass through the top of the scratch tree to reach the files
    // in it.
    ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(scratch_.cert_set_conf().c_str(), 65534, getgid()), 0);
    // The uid and gid become 65534, while the group of the test process is kept as a supplementary
    // group. The closing "--" ends the options of setpriv, so what follows is the command to run.
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
              "--groups=" + std::to_string(getgid()), "--"};
  }
  // Mode 0555 allows reading and entering the folder but not creating or renaming files in it.
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  std::string before = conf_text();

  // For an ordinary user the prefix is empty and the tool is started directly, as the folder mode
  // already binds that user.
  Strings argv = prefix;
  argv.push_back(rr_test::binary_path("certset"));
  for (const char *a : {"add", "web_server", "ca", "mail_relay_ca"}) argv.push_back(a);
  rr_test::RunResult r = rr_test::run_program(argv);
  // Set back right after the run and before the checks: an ordinary user could not delete files
  // from a folder without write permission.
  chmod(folder.c_str(), 0755);

  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "the certificate service applied the change of the set "
                              "'web_server', but the configuration file was not saved"))
      << r.err;
  EXPECT_FALSE(contains(r.out, "Committed")) << r.out;
  // Together with the next check this shows the state the message describes: the certificate is
  // enabled on disk, but the configuration does not list it.
  EXPECT_EQ(scratch_.enabled_ids("web/server/https/0"), Strings{"mail_relay_ca"});
  EXPECT_EQ(conf_text(), before);
}

TEST_F(CertsetTest, ALockHeldElsewhereIsReported) {
  // O_CLOEXEC keeps the descriptor out of the started tool. A flock lock lasts until the last copy
  // of its descriptor is closed, so an inherited copy could hold it beyond the close() below.
  int fd = open(scratch_.lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  // A short limit, so that the refused runs end quickly instead of waiting for the default time.
  Env quick = {{"CERT_LOCK_TIMEOUT_MS", "100"}};
  rr_test::RunResult r = certset({"list"}, quick);
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "the configuration lock was not granted")) << r.err;
  // in-use must not answer "not in use" when it could not look.
  r = certset({"in-use", "root_ca_2024"}, quick);
  // Status 1 would read as "not in use", so a failure to look has its own status 2, unlike list,
  // which fails with 1.
  EXPECT_EQ(r.exit_code, 2) << describe(r);
  // Closes the one descriptor that holds the lock and so releases it for the runs that follow.
  close(fd);
  // The tool releases the lock when it ends: runs in a row all get it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(certset({"ids"}, quick).exit_code, 0);
}

TEST_F(CertsetTest, AConfigurationThatDoesNotLoadIsReported) {
  // Replaces the inventory after SetUp() has started the service, so the failure comes from the
  // tool loading the file on its own.
  scratch_.write_properties("[broken]\ntype=elsewhere\n");
  rr_test::RunResult r = certset({"list"});
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_TRUE(contains(r.err, "cannot start: the configuration could not be loaded: Error "
                              "while reading conf file (code 1)"))
      << r.err;
  // The library's own message says what is wrong with the file. The final line does not repeat it,
  // so here the warning has to be printed.
  EXPECT_TRUE(contains(r.err, "library warning: Invalid type: elsewhere")) << r.err;
}

// ---- names and ids with any bytes --------------------------------------------------------

class CertsetOddNamesTest : public CertsetTest {
 protected:
  // Replaces the base SetUp() and does not call it, so the examples are not laid out and the
  // service is started here, again after the files.
  void SetUp() override {
    // Ids in stored form: ESC [31m, two bytes that are not UTF-8, a
    // backslash, a newline.
    lay_out("[%1B%5B31mred]\ntype=ca\n[%FF%FE]\ntype=ca\n[back%5Cslash]\ntype=ca\n"
            "[new%0Aline]\ntype=trusted\n[%]\ntype=trusted\n",
            "[odd\xFFset]\npath=odd/server/svc/0\nca=%1B%5B31mred;%FF%FE;back%5Cslash;\n"
            "trusted=new%0Aline;%;\n\n"
            "[rtl\xE2\x80\xAEtxt.exe]\npath=rtl/server/svc/0\ncert=\n");
    ASSERT_TRUE(service_.start()) << service_.log();
  }
};

TEST_F(CertsetOddNamesTest, TextOutputEscapesAndJsonIsExact) {
  rr_test::RunResult list = certset({"list"});
  ASSERT_EQ(list.exit_code, 0) << describe(list);
  // A byte that is not valid UTF-8 is shown as \x and two hex digits. The space behind the name
  // belongs to the table and shows that the name ends there.
  EXPECT_TRUE(contains(list.out, "odd\\xFFset ")) << list.out;
  // E2 80 AE is the UTF-8 form of U+202E, which reverses the direction of the text after it. It is
  // valid UTF-8 but would make the name look like another one, so it is escaped by its code point.
  EXPECT_TRUE(contains(list.out, "rtl\\u{202E}txt.exe ")) << list.out;

  rr_test::RunResult show = certset({"show", "odd\xFFset"});
  ASSERT_EQ(show.exit_code, 0) << describe(show);
  EXPECT_TRUE(contains(show.out, "name          odd\\xFFset\n")) << show.out;
  // The backslash is doubled, so an id that contains one cannot be mistaken for an escape made by
  // the tool.
  EXPECT_TRUE(contains(show.out,
                       "  \\x1B[31mred\n  \\xFF\\xFE\n  back\\\\slash\n"))
      << show.out;
  // The entry stored as "%" is the empty id. It is printed as a pair of quotes, since a bare empty
  // line would be easy to miss.
  EXPECT_TRUE(contains(show.out, "  new\\nline\n  \"\"\n")) << show.out;
  // The escapes themselves are plain ASCII, so both outputs must be valid UTF-8 and free of the
  // raw bytes, whatever the names contain.
  for (const rr_test::RunResult *r : {&list, &show}) {
    EXPECT_EQ(r->out.find('\x1b'), std::string::npos) << "raw escape byte";
    EXPECT_EQ(r->out.find('\xff'), std::string::npos) << "raw invalid byte";
    EXPECT_TRUE(g_utf8_validate(r->out.c_str(), static_cast<gssize>(r->out.size()), nullptr));
  }

  rr_test::RunResult json_show = certset({"show", "--json", "odd\xFFset"});
  ASSERT_EQ(json_show.exit_code, 0) << describe(json_show);
  Json json(json_show.out);
  ASSERT_TRUE(json.ok()) << json.error() << "\n" << json_show.out;
  JsonNode *name = json_object_get_member(json.object(), "name");
  // A name that is not UTF-8 cannot be a JSON string, so it comes as an object; the two reads
  // below need that object.
  ASSERT_TRUE(JSON_NODE_HOLDS_OBJECT(name)) << json_show.out;
  // Two digits for each byte: 6f 64 64 is "odd", ff the odd byte and 73 65 74 "set".
  EXPECT_STREQ(json_object_get_string_member(json_node_get_object(name), "hex"),
               "6f6464ff736574");
  EXPECT_STREQ(json_object_get_string_member(json_node_get_object(name), "escaped"),
               "odd\\xFFset");
  // The id with ESC is valid UTF-8 and arrives as a JSON string, the second one through its "hex"
  // member. bytes_of() brings both back to the bytes the file stands for.
  EXPECT_EQ(string_array(json.object(), "ca"),
            (Strings{"\x1b[31mred", "\xFF\xFE", "back\\slash"}));
  EXPECT_EQ(string_array(json.object(), "trusted"), (Strings{"new\nline", ""}));

  // On the command line an id is given as its raw bytes, not in the percent-encoded form of the
  // file.
  rr_test::RunResult in_use = certset({"in-use", "--json", "\xFF\xFE"});
  EXPECT_EQ(in_use.exit_code, 0) << describe(in_use);
  Json used(in_use.out);
  ASSERT_TRUE(used.ok()) << used.error() << "\n" << in_use.out;
  EXPECT_EQ(bytes_of(json_object_get_member(used.object(), "id")), "\xFF\xFE");
  EXPECT_EQ(string_array(used.object(), "used_by"), Strings{"odd\xFFset"});
}

TEST_F(CertsetOddNamesTest, MessagesEscapeWhatTheyQuote) {
  rr_test::RunResult r = certset({"add", "rtl\xE2\x80\xAEtxt.exe", "ca", "\x1b[2J"});
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  // The id comes from the command line and is quoted in an error message, so it is escaped as
  // listed ids are; otherwise the sequence would reach the terminal.
  EXPECT_TRUE(contains(r.err, "'\\x1B[2J' is not a known CA certificate id")) << r.err;
  EXPECT_TRUE(contains(r.err, "the set 'rtl\\u{202E}txt.exe' was not changed")) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  // An id that starts with "-" goes after "--".
  r = certset({"in-use", "--", "-x"});
  // Status 1 is the answer "not in use". Had "-x" been taken for an option, the status would be 2
  // for wrong usage.
  EXPECT_EQ(r.exit_code, 1) << describe(r);
  EXPECT_TRUE(contains(r.out, "'-x' is not in use")) << r.out;
}

// ---- usage and help ------------------------------------------------------------------------

// Nothing here needs a device: wrong usage and help never start the library.
class CertsetUsageTest : public ::testing::Test {
 protected:
  // Unlike the helper of CertsetTest it takes no environment, and this fixture starts no service
  // and writes no files.
  rr_test::RunResult certset(Strings args) {
    args.insert(args.begin(), rr_test::binary_path("certset"));
    return rr_test::run_program(args);
  }
  rr_test::ScratchPrefix scratch_;  // empty: no configuration at all
};

TEST_F(CertsetUsageTest, WrongUsageExitsWithTwo) {
  struct Case {
    Strings args;
    const char *err;
  };
  // The cases cover missing, surplus and unknown words, and options that are known but do not fit
  // the command or each other. For the uid, 4294967296 is 2 to the power of 32, one more than 32
  // bits can hold, so it must be refused and not wrap round to 0.
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"list", "--bogus"}, "unknown option '--bogus'"},
      {{"list", "extra"}, "too many arguments for 'list'"},
      {{"show"}, "'show' needs show NAME"},
      {{"show", "a", "b"}, "too many arguments"},
      {{"create", "a", "b", "c"}, "'create' needs"},
      {{"add", "web_server", "keys", "x"}, "'keys' is not a list: use cert, ca or trusted"},
      {{"add", "web_server", "ca"}, "'add' needs"},
      {{"remove", "web_server"}, "'remove' needs"},
      {{"set", "web_server"}, "'set' needs at least one list option"},
      {{"set", "web_server", "--cert"}, "option '--cert' needs an id"},
      {{"set", "web_server", "--no-ca", "--ca", "x"}, "conflicting options for the ca list"},
      {{"set", "web_server", "--no-ca=x"}, "unknown option '--no-ca=x'"},
      {{"add", "web_server", "ca", "x", "--cert", "y"}, "unknown option '--cert'"},
      {{"delete", "x", "--force"}, "unknown option '--force'"},
      {{"create", "--json", "a", "b", "c", "d"}, "--json applies to the reading commands only"},
      {{"--server=abc", "list"}, "'abc' is not a uid"},
      {{"--server=-1", "list"}, "'-1' is not a uid"},
      {{"--server=4294967296", "list"}, "is not a uid"},
      {{"--server", "--mainloop", "list"}, "--mainloop applies to client mode only"},
      {{"in-use"}, "'in-use' needs"},
      {{"help", "frobnicate"}, "no help for 'frobnicate'"},
      {{"list", "\x1b[2J"}, "unexpected '\\x1B[2J'"},
      {{"frob'nicate"}, "unknown command 'frob\\'nicate'"},
  };
  for (const Case &c : cases) {
    std::string label;
    // The label is joined in a loop because the first case has no arguments at all, so there is no
    // args[0] to name it by.
    for (const std::string &a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    rr_test::RunResult r = certset(c.args);
    EXPECT_EQ(r.exit_code, 2) << describe(r);
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    // The text looked for stops inside the quotes, so the hint may go on differently for different
    // commands.
    EXPECT_TRUE(contains(r.err, "Try 'certset")) << r.err;
    // Errors go to stderr alone, so a script that reads stdout does not take a usage message for
    // data.
    EXPECT_TRUE(r.out.empty()) << r.out;
    // The library was never started: it would have said that the files are
    // missing.
    EXPECT_FALSE(contains(r.err, "cannot start")) << r.err;
  }
}

TEST_F(CertsetUsageTest, HelpForTheToolAndForEveryCommand) {
  // In the last case a request for help wins over an unknown option: the run prints the help and
  // succeeds.
  for (const Strings &args : {Strings{"--help"}, Strings{"help"}, Strings{"-h"},
                              Strings{"--bogus", "--help"}}) {
    rr_test::RunResult r = certset(args);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_TRUE(g_str_has_prefix(r.out.c_str(), "Usage: certset [OPTION]... COMMAND")) << r.out;
    EXPECT_TRUE(contains(r.out, "Exit status:")) << r.out;
  }
  const std::map<std::string, std::string> synopses = {
      {"list", "list"},
      {"show", "show NAME"},
      {"ids", "ids"},
      {"in-use", "in-use ID"},
      {"create", "create NAME FUNCTION ACTOR SERVICE"},
      {"set", "set NAME [--cert ID]... [--ca ID]... [--trusted ID]..."},
      {"add", "add NAME cert|ca|trusted ID..."},
      {"remove", "remove NAME cert|ca|trusted ID..."},
      {"delete", "delete NAME"},
      {"ca-add", "ca-add [--force] ID"},
      {"ca-remove", "ca-remove ID"},
      {"help", "help [COMMAND]"},
  };
  for (const auto &[command, synopsis] : synopses) {
    SCOPED_TRACE(command);
    rr_test::RunResult overview = certset({"--help"});
    // Looks for the synopsis with two spaces in front, so it is found as an entry of the command
    // list.
    EXPECT_TRUE(contains(overview.out, "  " + synopsis)) << overview.out;
    // "help COMMAND" and "COMMAND --help" have to give the same usage line. For the help command
    // itself this means "help help" and "help --help".
    for (const Strings &args : {Strings{"help", command}, Strings{command, "--help"}}) {
      rr_test::RunResult r = certset(args);
      EXPECT_EQ(r.exit_code, 0) << describe(r);
      // The newline at the end of the prefix makes the first line match in full, so text added
      // after the synopsis fails here.
      EXPECT_TRUE(g_str_has_prefix(r.out.c_str(), ("Usage: certset [OPTION]... " + synopsis +
                                                   "\n").c_str()))
          << r.out;
      // The help for a single command lists the options of the whole tool too, not just its own.
      EXPECT_TRUE(contains(r.out, "--server[=UID]")) << r.out;
    }
  }
}

}  // namespace
