// Set names, path components and certificate ids holding what breaks naive
// key-file handling: separators, brackets, newlines, "=", ";", "#", spaces
// at either end, invalid UTF-8 and very long values. Each either gives its
// documented refusal and changes nothing, or is accepted and comes back byte
// for byte after a commit, a stop and a new start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../platform/glibutils/id_encoding.h"
#include "../fuzz/config_load_harness.h"
#include "fixture.h"
#include "log_capture.h"
#include "platform/certutil.h"

namespace {

// 102400 bytes. As a path component this is far beyond the 255 bytes the path cases accept, while
// a set name or id of this length must still round trip.
const std::string kHundredKb(100 * 1024, 'x');

// A start in server mode (switches go straight to the fake certificate
// library) over |ids| of the cert type and an empty cert-set configuration.
void start_server(const std::vector<std::string> &cert_ids,
                  const std::string &cert_sets = "") {
  std::string text;
  for (const std::string &id : cert_ids) {
    // The group header has to carry the encoded id: a raw "]" or newline would end the header
    // early and spoil the whole file. The encoded string belongs to the caller, hence the g_free
    // below.
    char *group = rr_platform::id_encode(id.c_str());
    text += "[" + std::string(group) + "]\ntype=cert\n\n";
    g_free(group);
  }
  write_file(fake::state().properties_conf, text);
  write_file(fake::state().cert_set_conf, cert_sets);
  // Both files must be in place before this call, which reads them. A failed ASSERT leaves only
  // this helper, and gtest allows it only in functions returning void.
  ASSERT_EQ(cert_set_init_server(1000), 0);
}

// Commits |set| as new, stops, and starts again over the same files.
void commit_and_restart(cert_set *set) {
  int status = -1;
  // The first argument is the record as it was before the edit; NULL says there was none. An edit
  // of an existing set passes a copy of the old record there.
  ASSERT_EQ(cert_set_write(nullptr, set, &status), 0)
      << (cert_util_error_msg() ? cert_util_error_msg() : "");
  // Stopping first makes the next start build its sets from the files. Callers then look the set
  // up by name again instead of using the pointer they had before the restart.
  cert_set_destroy();
  ASSERT_EQ(cert_set_init_server(1000), 0)
      << (cert_util_error_msg() ? cert_util_error_msg() : "");
}

// Warnings are let through, since a refusal may log one. Critical is the level at which GLib
// reports a failed precondition, so one of those means a bad value got as far as a GLib call.
void expect_no_glib_complaint(const LogCapture &log) {
  for (const LogEntry &e : log.entries())
    EXPECT_FALSE(e.level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) << e.message;
}

// ---- set names ---------------------------------------------------------------

struct NameCase {
  // Becomes the last part of the test's name, so it must be unique within the table and hold only
  // letters, digits and underscores.
  const char *label;
  std::string name;
  int code;  // 0: accepted; else the recorded code of the refusal
};

// gtest finds this overload by argument type. Without it a failure would dump the bytes of the
// struct instead of naming the case.
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.label; }

class BadNameTest : public RegistryTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(BadNameTest, IsRefusedOrSurvivesARestart) {
  const NameCase &c = GetParam();
  LogCapture log;
  // The comment and the second set are there to be preserved: a refusal must leave both as they
  // are, and a commit of the new set must not lose either.
  start_server({"c1"}, "# kept\n[other]\npath=o/server/o/0\n");
  const std::string file_before = read_cert_sets();

  cert_set *set = cert_set_init_set(c.name.c_str(), "f", "client", "svc");
  if (c.code != 0) {
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(cert_util_error_code(), c.code);
    // Just "other" is left, so the refused name was not registered.
    EXPECT_EQ(cert_set_size(), 1u);
    EXPECT_EQ(read_cert_sets(), file_before);
    expect_no_glib_complaint(log);
    return;
  }
  ASSERT_NE(set, nullptr) << (cert_util_error_msg() ? cert_util_error_msg() : "");
  List cert({"c1"});
  ASSERT_EQ(cert_set_insert_cert(set, cert.get()), 0);
  commit_and_restart(set);

  const cert_set *back = cert_set_lookup(c.name.c_str());
  ASSERT_NE(back, nullptr) << "the set did not survive the rewrite";
  // The path is the function, actor and service joined by slashes with "/0" added: "f", "client"
  // and "svc" give f/client/svc/0. The odd set name has no part in it.
  EXPECT_EQ(std::string(back->path), "f/client/svc/0");
  EXPECT_EQ(as_vector(back->cert), std::vector<std::string>{"c1"});
  ASSERT_NE(cert_set_lookup("other"), nullptr);
  EXPECT_EQ(cert_set_size(), 2u);
  // With a start position of 0, rfind can match only at the very beginning, so this holds when the
  // comment is still the first line of the rewritten file.
  EXPECT_EQ(read_cert_sets().rfind("# kept\n", 0), 0u);
  expect_no_glib_complaint(log);
}

// Key-file separators are fine in a name, but brackets, the listed control characters, broken
// UTF-8 and the empty name are refused with code 13. "%41" must come back as those three
// characters and not as "A", because set names are not percent-decoded. "a\xc3" ends in the first
// byte of a two-byte character.
INSTANTIATE_TEST_SUITE_P(
    Names, BadNameTest,
    ::testing::ValuesIn(std::vector<NameCase>{
        {"slash", "a/b", 0},
        {"equals", "a=b", 0},
        {"semicolon", "a;b", 0},
        {"comma", "a,b", 0},
        {"hash_first", "#a", 0},
        {"hash_inside", "a#b", 0},
        {"backslash", "a\\b", 0},
        {"percent_escape_lookalike", "%41", 0},
        {"space_before", " lead", 0},
        {"space_after", "trail ", 0},
        {"only_spaces", "   ", 0},
        {"utf8", "zertifikat-\xc3\xa4", 0},
        {"hundred_kb", kHundredKb, 0},
        {"empty", "", 13},
        {"opening_bracket", "a[b", 13},
        {"closing_bracket", "a]b", 13},
        {"brackets_round", "[x]", 13},
        {"newline", "a\nb", 13},
        {"carriage_return", "a\rb", 13},
        {"tab", "a\tb", 13},
        {"invalid_utf8", "a\xff", 13},
        {"truncated_utf8", "a\xc3", 13},
    }),
    [](const auto &info) { return std::string(info.param.label); });

// ---- path components -------------------------------------------------------

struct PathCase {
  const char *label;
  std::string function;
  std::string actor;
  std::string service;
  bool accepted;
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.label; }

class BadPathTest : public RegistryTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(BadPathTest, IsRefusedOrSurvivesARestart) {
  const PathCase &c = GetParam();
  LogCapture log;
  start_server({"c1"});
  const std::string file_before = read_cert_sets();

  // The set name is a plain "s" in each case, so a refusal can only be due to a path component.
  cert_set *set =
      cert_set_init_set("s", c.function.c_str(), c.actor.c_str(), c.service.c_str());
  if (!c.accepted) {
    EXPECT_EQ(set, nullptr);
    EXPECT_EQ(cert_util_error_code(), 13);
    EXPECT_EQ(cert_set_size(), 0u);
    EXPECT_EQ(read_cert_sets(), file_before);
    // A refusal has to come before the platform is asked to add a directory, or a rejected path
    // would leave one behind.
    EXPECT_TRUE(fake::state().dirs_added.empty());
    expect_no_glib_complaint(log);
    return;
  }
  ASSERT_NE(set, nullptr);
  const std::string path = c.function + "/" + c.actor + "/" + c.service + "/0";
  EXPECT_EQ(std::string(set->path), path);
  commit_and_restart(set);
  const cert_set *back = cert_set_lookup("s");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(back->path), path);
  expect_no_glib_complaint(log);
}

// Length is tested at its edge: 255 bytes pass and 256 do not. Components are stricter than set
// names, so "=", ";", "#" and UTF-8 letters are refused here. The actor must match "client" or
// "server" exactly, which rules out "Client" and "client " with a space.
INSTANTIATE_TEST_SUITE_P(
    Paths, BadPathTest,
    ::testing::ValuesIn(std::vector<PathCase>{
        {"plain", "event", "client", "http", true},
        {"dots_dashes_underscores", "a.b_c-d", "server", "x.y-z_", true},
        {"function_255_bytes", std::string(255, 'f'), "client", "s", true},
        {"service_255_bytes", "f", "server", std::string(255, 's'), true},
        {"function_256_bytes", std::string(256, 'f'), "client", "s", false},
        {"service_100_kb", "f", "client", kHundredKb, false},
        {"function_slash", "a/b", "client", "s", false},
        {"function_dot_dot", "..", "client", "s", false},
        {"function_dot", ".", "client", "s", false},
        {"function_dash_first", "-a", "client", "s", false},
        {"function_space_before", " a", "client", "s", false},
        {"function_space_after", "a ", "client", "s", false},
        {"function_newline", "a\nb", "client", "s", false},
        {"function_equals", "a=b", "client", "s", false},
        {"function_semicolon", "a;b", "client", "s", false},
        {"function_hash", "#a", "client", "s", false},
        {"function_brackets", "[a]", "client", "s", false},
        {"function_invalid_utf8", "a\xff", "client", "s", false},
        {"function_empty", "", "client", "s", false},
        {"service_slash", "f", "client", "../etc", false},
        {"service_space_after", "f", "client", "http ", false},
        {"service_utf8", "f", "client", "dienst-\xc3\xa4", false},
        {"actor_case", "f", "Client", "s", false},
        {"actor_space_after", "f", "client ", "s", false},
        {"actor_newline", "f", "server\n", "s", false},
        {"actor_empty", "f", "", "s", false},
    }),
    [](const auto &info) { return std::string(info.param.label); });

// ---- certificate ids -------------------------------------------------------

struct IdCase {
  const char *label;
  std::string id;
};

void PrintTo(const IdCase &c, std::ostream *os) { *os << c.label; }

// Shared by the parameterised tests and the test that puts all ids in one set. Ids must differ
// from one another, since equal ones would merge into one inventory group and upset the count
// there.
const std::vector<IdCase> &id_cases() {
  // Several ids look like escapes and would change if read as such: "a\sb" would turn into "a b"
  // in a key file, and "%2F" into "/" if decoded without having been encoded.
  static const std::vector<IdCase> cases = {
      {"slash", "a/b"},
      {"dot_dot_slash", "../../etc/passwd"},
      {"brackets", "[group]"},
      {"newline", "line\nbreak"},
      {"carriage_return", "a\rb"},
      {"equals", "key=value"},
      {"semicolon", "a;b"},
      {"comma", "a,b"},
      {"hash", "#comment"},
      {"backslash", "a\\sb"},
      {"percent", "%"},
      {"escape_lookalike", "%2F"},
      {"space_before", " lead"},
      {"space_after", "trail "},
      {"utf8", "zertifikat-\xc3\xa4"},
      {"invalid_utf8", "\xff\xfe\x80"},
      {"control_bytes", "\x01\x02\x1b[0m"},
      {"hundred_kb", kHundredKb + "/;[]="},
  };
  return cases;
}

class BadIdTest : public RegistryTest, public ::testing::WithParamInterface<IdCase> {};

// An id of the inventory is stored only in its encoded form and comes back
// unchanged in every list kind.
TEST_P(BadIdTest, RoundTripsThroughTheFiles) {
  const std::string &id = GetParam().id;
  LogCapture log;
  std::string properties;
  char *encoded = rr_platform::id_encode(id.c_str());
  // The type in front gives each kind its own group, as a group has one type. Letters encode as
  // themselves, so "cert" before the encoded "a%2Fb" equals the encoding of "certa/b". It also
  // means a leading space or "#" is not at the front here; the other tests use the bare id.
  for (const char *type : {"cert", "ca", "trusted"}) {
    properties += std::string("[") + type + encoded + "]\ntype=" + type + "\n";
  }
  g_free(encoded);
  write_file(fake::state().properties_conf, properties);
  write_file(fake::state().cert_set_conf, "");
  ASSERT_EQ(cert_set_init_server(1000), 0);

  const std::string as_cert = "cert" + id, as_ca = "ca" + id, as_trusted = "trusted" + id;
  cert_set *set = cert_set_init_set("s", "f", "server", "svc");
  ASSERT_NE(set, nullptr);
  // The certificate id is given twice on purpose: the insert drops the repeat, and the list read
  // back below holds it once.
  List cert({as_cert.c_str(), as_cert.c_str()}), ca({as_ca.c_str()}),
      trusted({as_trusted.c_str()});
  ASSERT_EQ(cert_set_insert_cert(set, cert.get()), 0);
  ASSERT_EQ(cert_set_insert_ca(set, ca.get()), 0);
  ASSERT_EQ(cert_set_insert_trusted(set, trusted.get()), 0);
  commit_and_restart(set);

  const cert_set *back = cert_set_lookup("s");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(as_vector(back->cert), std::vector<std::string>{as_cert});
  EXPECT_EQ(as_vector(back->ca), std::vector<std::string>{as_ca});
  EXPECT_EQ(as_vector(back->trusted), std::vector<std::string>{as_trusted});
  EXPECT_EQ(cert_set_is_cert(as_cert.c_str()), 1);
  EXPECT_EQ(cert_set_is_ca(as_ca.c_str()), 1);
  EXPECT_EQ(cert_set_is_trusted(as_trusted.c_str()), 1);
  // The list holds the encoded form, which a key file reads as plain text.
  char *stored = rr_platform::id_encode(as_cert.c_str());
  // The newline before and the ";" and newline after pin the whole line, so the list must hold
  // this one encoded id and nothing else, for example cert=certa%2Fb;
  EXPECT_NE(read_cert_sets().find("\ncert=" + std::string(stored) + ";\n"),
            std::string::npos);
  g_free(stored);
  expect_no_glib_complaint(log);
}

// An id that the inventory does not hold is refused and the list stays.
TEST_P(BadIdTest, UnknownIdIsRefused) {
  start_server({"c1"});
  cert_set *set = cert_set_init_set("s", "f", "server", "svc");
  ASSERT_NE(set, nullptr);
  List good({"c1"});
  ASSERT_EQ(cert_set_insert_cert(set, good.get()), 0);
  List bad({"c1", GetParam().id.c_str()});
  // One unknown id refuses the whole list, although "c1" before it is known.
  EXPECT_EQ(cert_set_insert_cert(set, bad.get()), 1);
  EXPECT_EQ(as_vector(set->cert), std::vector<std::string>{"c1"});
  // Here "c1" does not fit either, as the inventory has it as a cert and not as a ca. The list was
  // not set before and must stay NULL, not become empty.
  EXPECT_EQ(cert_set_insert_ca(set, bad.get()), 1);
  EXPECT_EQ(set->ca, nullptr);
}

// The CA policy carries a hostile id into the event client sets and out of
// them again, each change surviving a restart.
TEST_P(BadIdTest, CaPolicyAddsAndRemovesIt) {
  const std::string &id = GetParam().id;
  start_server({"c1"});
  // Function "event" with actor "client" makes this one of the sets that the CA policy edits.
  cert_set *ev = cert_set_init_set("ev", "event", "client", "http");
  ASSERT_NE(ev, nullptr);
  commit_and_restart(ev);

  ASSERT_EQ(cert_set_use_all_ca_certs_add(id.c_str()), 0);
  EXPECT_EQ(cert_set_is_ca(id.c_str()), 1);
  // The id does not count as in use, even though the policy puts it in the ca list of "ev", as the
  // lookup after the restart shows.
  EXPECT_EQ(cert_set_is_in_use(id.c_str()), 0);
  // No cert_set_write comes before this stop: the policy call has to save its change itself.
  cert_set_destroy();
  ASSERT_EQ(cert_set_init_server(1000), 0);
  ASSERT_NE(cert_set_lookup("ev"), nullptr);
  EXPECT_EQ(as_vector(cert_set_lookup("ev")->ca), std::vector<std::string>{id});

  ASSERT_EQ(cert_set_use_all_ca_certs_remove(id.c_str()), 0);
  cert_set_destroy();
  ASSERT_EQ(cert_set_init_server(1000), 0);
  // An empty vector stands for a list without entries; a NULL list would give {"<NULL>"}. Removing
  // the last id must therefore leave an empty list, and the file must keep that difference.
  EXPECT_EQ(as_vector(cert_set_lookup("ev")->ca), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ids, BadIdTest, ::testing::ValuesIn(id_cases()),
                         [](const auto &info) { return std::string(info.param.label); });

// The ids of one inventory holding every hostile id at once: one start,
// one commit, one restart, all lists intact and in order.
TEST_F(RegistryTest, AllHostileIdsInOneSetKeepTheirOrder) {
  std::vector<std::string> ids;
  for (const IdCase &c : id_cases()) ids.push_back(c.id);
  start_server(ids);
  cert_set *set = cert_set_init_set("all", "f", "client", "svc");
  ASSERT_NE(set, nullptr);
  // List takes only a braced list, so the array is built by hand. Its pointers borrow from |ids|,
  // which must not change until the insert has returned, and the library finds the end by the
  // closing NULL.
  std::vector<char *> raw;
  for (const std::string &id : ids) raw.push_back(const_cast<char *>(id.c_str()));
  raw.push_back(nullptr);
  ASSERT_EQ(cert_set_insert_cert(set, raw.data()), 0);
  commit_and_restart(set);
  const cert_set *back = cert_set_lookup("all");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(as_vector(back->cert), ids);
  // Only the count is compared, so the test does not depend on the order in which the inventory
  // lists its ids.
  EXPECT_EQ(take_vector(cert_set_get_all_cert_ids()).size(), ids.size());
}

// A cert-set configuration edited by hand with a raw id where the encoded form belongs:
// the start fails with the documented message and a fixed file starts.
TEST_F(RegistryTest, RawIdInTheCertSetFileIsRefused) {
  // write_properties encodes the id itself, so the inventory is valid and the raw "/" in the
  // cert-set file is the one reason for the start to fail.
  write_properties({{"a/b", "cert"}});
  write_cert_sets("[s]\npath=f/client/s/0\ncert=a/b;\n");
  LogCapture log;
  EXPECT_EQ(cert_set_init(0), 1);
  EXPECT_EQ(cert_util_error_msg() ? std::string(cert_util_error_msg()) : "",
            "Error decoding conf file");
  // The failed start is stopped and its error cleared before the second attempt, which then begins
  // from a stopped library.
  cert_set_destroy();
  cert_util_error_clear();
  // "/" is byte 0x2F, so "a/b" is stored as a%2Fb and decodes back to the id in the inventory.
  write_cert_sets("[s]\npath=f/client/s/0\ncert=a%2Fb;\n");
  ASSERT_EQ(cert_set_init(0), 0);
  EXPECT_EQ(take_vector(cert_set_get_cert(cert_set_lookup("s"))),
            std::vector<std::string>{"a/b"});
}

}  // namespace
