// Set creation: the name and path tests with their messages and codes, the
// first free index among the siblings, the new record, the CA list of an
// event client set, and what creation leaves alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"
#include "log_capture.h"
#include "platform/certutil.h"
#include "registry/registry.h"

namespace {

// Takes the vector by value, so the caller's copy keeps its order. Directory entries and CA ids
// come back in no promised order, and sorting lets two such lists be compared as plain vectors.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Every path below |dir|, relative to it, sorted.
void list_tree(const std::string &dir, const std::string &rel,
               std::vector<std::string> *out) {
  // Recurses into each entry without asking first what it is: g_dir_open fails on a plain file and
  // the call returns, so files end up as leaves. Both |dir| and a non-empty |rel| must end in a
  // slash, because the pieces are simply joined. A parent is pushed before its children, as in
  // "event", "event/client", "event/client/http". Only names are gathered, so a changed mode or
  // owner does not show up here.
  GDir *d = g_dir_open((dir + rel).c_str(), 0, nullptr);
  if (d == nullptr) return;
  while (const char *entry = g_dir_read_name(d)) {
    out->push_back(rel + entry);
    list_tree(dir, rel + entry + "/", out);
  }
  g_dir_close(d);
}

std::vector<std::string> tree_below_root() {
  std::vector<std::string> out;
  list_tree(fake::state().root_path, "", &out);
  return sorted(out);
}

// A creation that went through logs nothing, except, for an ordinary user
// who may not give the set directory the group 0 of a newly made function
// directory, that refusal.
void expect_clean_creation(const LogCapture &log) {
  for (const auto &m : log.messages()) {
    if (geteuid() == 0) {
      ADD_FAILURE() << m;
    } else {
      // rfind with start position 0 can only match at the beginning, so this is a prefix test. The
      // rest of the message, with path and system text, is left open.
      EXPECT_EQ(m.rfind("Failed to set ownership on directory '", 0), 0u) << m;
    }
  }
}

// Configuration with one set, so that a name can be taken.
constexpr const char kOneSet[] = "[web]\npath=web/server/https/0\nuid=7\n";

class Create : public RegistryTest {
 protected:
  // A creation that must be refused: NULL, the one message, the code, and
  // neither the registry nor the file system changed.
  void expect_refused(const char *name, const char *function, const char *actor,
                      const char *service, const std::string &message, int code) {
    // Takes its snapshots first, then clears what earlier creations or refusals in the same test
    // left in the fake state, so that whatever is found after the call stems from that call alone.
    // The tree is compared as well as the registry, since a refusal that came too late could leave
    // a directory behind without registering a set.
    const unsigned size_before = cert_set_size();
    const std::string conf_before = read_cert_sets();
    const std::vector<std::string> tree_before = tree_below_root();
    fake::state().dirs_added.clear();
    cert_util_error_clear();
    LogCapture log;
    EXPECT_EQ(cert_set_init_set(name, function, actor, service), nullptr);
    EXPECT_EQ(log.messages(), std::vector<std::string>{message});
    EXPECT_TRUE(log.all_plain_warnings());
    EXPECT_EQ(fake::state().error_code, code);
    EXPECT_EQ(fake::state().error_msg, message);
    EXPECT_EQ(cert_set_size(), size_before);
    EXPECT_TRUE(fake::state().dirs_added.empty());
    EXPECT_EQ(read_cert_sets(), conf_before);
    EXPECT_EQ(tree_below_root(), tree_before);
  }
};

// ---- name ------------------------------------------------------------------

struct NameCase {
  const char *label;
  std::string name;  // "<NULL>" passes NULL
  std::string message;
  int code;
};

TEST_F(Create, RefusesMissingTakenAndUnstorableNames) {
  // Names are std::string, which cannot be built from NULL, hence the "<NULL>" marker that is
  // turned into a null pointer further down. The messages show unprintable bytes as escapes, in
  // octal where no short form exists: 0x7f becomes \177 and 0xe9 becomes \351. The doubled
  // backslashes stand for a single one in the logged text.
  const std::vector<NameCase> cases = {
      {"null", "<NULL>", "No certificate set name received", 13},
      {"empty", "", "No certificate set name received", 13},
      // A taken name wins over the wrong actor given with it.
      {"taken", "web", "Certificate set name 'web' exists", 14},
      // Names that no group header of the configuration can hold.
      {"open bracket", "a[b", "Certificate set name 'a[b' is not valid", 13},
      {"close bracket", "a]b", "Certificate set name 'a]b' is not valid", 13},
      {"newline", "two\nlines", "Certificate set name 'two\\nlines' is not valid", 13},
      {"tab", "a\tb", "Certificate set name 'a\\tb' is not valid", 13},
      {"delete", "a\x7f", "Certificate set name 'a\\177' is not valid", 13},
      {"invalid utf-8", "caf\xe9", "Certificate set name 'caf\\351' is not valid", 13},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    start_with(kOneSet);
    const char *name = c.name == "<NULL>" ? nullptr : c.name.c_str();
    // "Client" also fails the path tests: the name is tested first.
    expect_refused(name, "event", "Client", "http", c.message, c.code);
    // Unloads the sets so that the next case starts again from the one-set configuration.
    cert_set_destroy();
  }
}

TEST_F(Create, AcceptsLongAndNonAsciiNames) {
  start_with(kOneSet);
  const std::string long_name(5000, 'n');
  // The counterpart of the refused names: blanks, '#', '=' and ';' are accepted, as are valid
  // UTF-8 and a length far beyond that of a path component. The name never becomes part of the
  // path, so no file name limit applies to it.
  for (const std::string &name : {long_name, std::string("caf\xc3\xa9 #1 = x;y")}) {
    LogCapture log;
    cert_set *set = cert_set_init_set(name.c_str(), "event", "server", "http");
    ASSERT_NE(set, nullptr) << name.substr(0, 20);
    EXPECT_EQ(set->name, name);
    EXPECT_EQ(cert_set_lookup(name.c_str()), set);
    expect_clean_creation(log);
  }
}

// Nothing has been started here, so the arguments, valid in themselves, fail for want of a loaded
// registry. That gives code 1, not the 13 or 14 of a bad or taken name.
TEST_F(Create, BeforeStartIsRefusedWithoutCrash) {
  LogCapture log;
  EXPECT_EQ(cert_set_init_set("s", "event", "client", "http"), nullptr);
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "Cannot create certificate set 's', no sets are loaded"});
  EXPECT_EQ(fake::state().error_code, 1);
  EXPECT_EQ(cert_set_size(), 0u);
  EXPECT_TRUE(fake::state().dirs_added.empty());

  // After a stop, the same.
  start_with(kOneSet);
  cert_set_destroy();
  // Without this the code 1 of the first refusal would still stand, and the check below would pass
  // whatever the second call did.
  cert_util_error_clear();
  EXPECT_EQ(cert_set_init_set("s", "event", "client", "http"), nullptr);
  EXPECT_EQ(fake::state().error_code, 1);
}

// ---- path ------------------------------------------------------------------

struct PathCase {
  const char *label;
  const char *function;
  const char *actor;
  const char *service;
  bool valid;
};

TEST_F(Create, PathTests) {
  // The case table borrows c_str() pointers from these strings, so they must outlive it and stay
  // unmodified. 255 bytes is the usual limit for one path component on Linux; the valid cases
  // really create directories of that length.
  const std::string f255(255, 'f'), f256(256, 'f'), s255(255, 's'), s256(256, 's');
  const std::vector<PathCase> cases = {
      {"client", "event", "client", "http", true},
      {"server", "event", "server", "http", true},
      {"function of 255 bytes", f255.c_str(), "client", "http", true},
      {"function of 256 bytes", f256.c_str(), "client", "http", false},
      {"service of 255 bytes", "event", "client", s255.c_str(), true},
      {"service of 256 bytes", "event", "client", s256.c_str(), false},
      {"actor in other case", "event", "Client", "http", false},
      {"actor upper case", "event", "SERVER", "http", false},
      {"actor with more", "event", "clients", "http", false},
      {"actor empty", "event", "", "http", false},
      {"actor NULL", "event", nullptr, "http", false},
      {"function NULL", nullptr, "client", "http", false},
      {"service NULL", "event", "client", nullptr, false},
      {"function empty", "", "client", "http", false},
      {"function with slash", "ev/ent", "client", "http", false},
      {"function dot-dot", "..", "client", "http", false},
      {"service leading dash", "event", "client", "-http", false},
      {"service with space", "event", "client", "ht tp", false},
  };
  start_with(kOneSet);
  int created = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // A name of its own for each case keeps the taken-name test, which runs before the path tests,
    // from hiding the result.
    const std::string name = std::string("set ") + c.label;
    if (c.valid) {
      LogCapture log;
      cert_set *set = cert_set_init_set(name.c_str(), c.function, c.actor, c.service);
      ASSERT_NE(set, nullptr);
      ++created;
      // Index 0 is right for every valid case because no two of them share function, actor and
      // service, and the set loaded at the start has another path.
      EXPECT_EQ(std::string(set->path),
                std::string(c.function) + "/" + c.actor + "/" + c.service + "/0");
      expect_clean_creation(log);
      continue;
    }
    // Building a std::string from NULL is undefined, so NULL is replaced by the text the message
    // is expected to show: a NULL actor gives "event/(null)/http is not a valid path".
    auto shown = [](const char *s) { return std::string(s ? s : "(null)"); };
    expect_refused(name.c_str(), c.function, c.actor, c.service,
                   shown(c.function) + "/" + shown(c.actor) + "/" + shown(c.service) +
                       " is not a valid path",
                   13);
    cert_util_error_clear();
  }
  // The loaded set plus the four valid cases make 5; a refused case that had been registered after
  // all would raise the count.
  EXPECT_EQ(cert_set_size(), 1u + created);
}

// ---- index -------------------------------------------------------------------

struct IndexCase {
  const char *label;
  std::vector<std::string> sibling_indexes;  // text after "event/client/http/"
  unsigned expected;
};

class Index : public RegistryTest, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(Index, FirstFreeAmongSiblings) {
  const IndexCase &c = GetParam();
  // Sets of other function paths never count, also when their text starts
  // like the function path.
  std::string conf =
      "[other1]\npath=event/server/http/0\n"
      "[other2]\npath=event/client/https/0\n"
      "[other3]\npath=xevent/client/http/1\n"
      "[other4]\npath=event/client/http\n";
  // Each sibling gets its own group name, sib0, sib1 and so on, so "twice zero" yields two sets
  // with the same path instead of one group given twice.
  for (std::size_t i = 0; i < c.sibling_indexes.size(); ++i)
    conf += "[sib" + std::to_string(i) + "]\npath=event/client/http/" +
            c.sibling_indexes[i] + "\n";
  start_with(conf);

  cert_set *set = cert_set_init_set("new", "event", "client", "http");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(std::string(set->path), "event/client/http/" + std::to_string(c.expected));
  EXPECT_TRUE(g_file_test((fake::state().root_path + set->path).c_str(), G_FILE_TEST_IS_DIR));
}

// The expected values follow from reading the leading number of each sibling's index. "+3" and "
// 4" count as 3 and 4, "1x" as 1 and "0/extra" as 0, while text without digits counts as 0, so "x"
// alone moves the new set to 1. Negative and oversized numbers occupy nothing: with "0", "1" and
// "4294967296" the first free index is 2. Gaps are filled before the end is extended, so "2", "0",
// "1", "4" gives 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, Index,
    ::testing::Values(
        IndexCase{"none", {}, 0}, IndexCase{"zero", {"0"}, 1}, IndexCase{"one", {"1"}, 0},
        IndexCase{"gap", {"0", "2"}, 1}, IndexCase{"full", {"0", "1", "2"}, 3},
        IndexCase{"twice zero", {"0", "0"}, 1}, IndexCase{"seven alone", {"7"}, 0},
        IndexCase{"unordered", {"2", "0", "1", "4"}, 3},
        IndexCase{"negative", {"-1"}, 0}, IndexCase{"negative and zero", {"-1", "0"}, 1},
        IndexCase{"huge", {"99999999999999999999999"}, 0},
        IndexCase{"huge and zero", {"0", "99999999999999999999999"}, 1},
        IndexCase{"above the table", {"0", "1", "4294967296"}, 2},
        IndexCase{"plus sign", {"0", "1", "2", "+3"}, 4},
        IndexCase{"leading blank", {"0", "1", "2", "3", " 4"}, 5},
        IndexCase{"no digits", {"x"}, 1}, IndexCase{"empty index", {""}, 1},
        IndexCase{"trailing text", {"0", "1x"}, 2},
        IndexCase{"deeper path", {"0/extra"}, 1}),
    [](const auto &info) {
      // GoogleTest allows only letters, digits and underscores in these names, and they must be
      // unique. A new label may therefore use blanks, but no other punctuation.
      std::string s = info.param.label;
      std::replace(s.begin(), s.end(), ' ', '_');
      return s;
    });

// ---- record ------------------------------------------------------------------

TEST_F(Create, RecordOfANewSet) {
  start_with(kOneSet);
  std::string name = "mine";
  cert_set *set = cert_set_init_set(name.c_str(), "event", "client", "http");
  ASSERT_NE(set, nullptr);
  name[0] = 'X';  // the library keeps its own copy
  EXPECT_STREQ(set->name, "mine");
  EXPECT_STREQ(set->path, "event/client/http/0");
  EXPECT_EQ(set->uid, getuid());
  EXPECT_EQ(set->cert, nullptr);
  EXPECT_EQ(set->trusted, nullptr);
  EXPECT_EQ(cert_set_lookup("mine"), set);
  EXPECT_EQ(cert_set_size(), 2u);
  // The second set of the same function path takes the next index.
  cert_set *second = cert_set_init_set("mine2", "event", "client", "http");
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->path, "event/client/http/1");
}

TEST_F(Create, ServerModeGivesTheServerOwner) {
  start_with(kOneSet, /*server_mode=*/1);
  cert_set *set = cert_set_init_set("s", "web", "server", "https");
  ASSERT_NE(set, nullptr);
  // The owner comes from the server mode, not from the calling process as in the test above. The
  // path ends in 1 because the loaded set already holds web/server/https/0.
  EXPECT_EQ(set->uid, 1000u);
  EXPECT_STREQ(set->path, "web/server/https/1");
}

struct CaCase {
  const char *function;
  const char *actor;
  const char *service;
  bool event_client;
};

TEST_F(Create, EventClientSetsGetEveryCaId) {
  // "xevent" counts as an event client although its first component differs: the text
  // "event/client/smtp" is found inside the path, not only at its start. The service must still
  // begin with a known one, so "sftp" and the shortened "htt" get no list.
  const std::vector<CaCase> cases = {
      {"event", "client", "http", true},   {"event", "client", "smtp", true},
      {"event", "client", "ftp", true},    {"event", "client", "https", true},
      {"event", "client", "ftps", true},   {"xevent", "client", "smtp", true},
      {"event", "server", "http", false},  {"event", "client", "sftp", false},
      {"web", "client", "http", false},    {"event", "client", "htt", false},
  };
  start_with(kOneSet);
  for (const auto &c : cases) {
    const std::string label = std::string(c.function) + "/" + c.actor + "/" + c.service;
    SCOPED_TRACE(label);
    cert_set *set = cert_set_init_set(label.c_str(), c.function, c.actor, c.service);
    ASSERT_NE(set, nullptr);
    if (c.event_client) {
      // Compared in sorted form, so the test fixes which ids are listed but not their order.
      EXPECT_EQ(sorted(as_vector(set->ca)), (std::vector<std::string>{"a1", "a2", "a3"}));
    } else {
      EXPECT_EQ(set->ca, nullptr);
    }
    EXPECT_EQ(set->cert, nullptr);
    EXPECT_EQ(set->trusted, nullptr);
  }
}

TEST_F(Create, EventClientSetWithoutCaInventoryGetsAnEmptyList) {
  // Writes its own inventory, one without any "ca" entry, and so calls cert_set_init directly. The
  // event client set must then hold an allocated list whose first element is the terminating NULL,
  // while the server set has no list at all. Code that walks the lists has to cope with both
  // forms.
  write_properties({{"c1", "cert"}, {"t1", "trusted"}});
  write_cert_sets(kOneSet);
  ASSERT_EQ(cert_set_init(0), 0);
  cert_set *set = cert_set_init_set("ev", "event", "client", "smtp");
  ASSERT_NE(set, nullptr);
  ASSERT_NE(set->ca, nullptr);
  EXPECT_EQ(set->ca[0], nullptr);
  cert_set *server = cert_set_init_set("srv", "event", "server", "smtp");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->ca, nullptr);
}

TEST_F(Create, LeavesTheConfigurationAndCertificatesAlone) {
  // The comment line makes the comparison stricter: a configuration that was written out again
  // without it would differ even if the sets were the same. One event client set and one other set
  // are created, so both the path with a CA list and the one without are covered.
  start_with(std::string("# sets of the device\n") + kOneSet);
  const std::string before = read_cert_sets();
  ASSERT_NE(cert_set_init_set("ev", "event", "client", "http"), nullptr);
  ASSERT_NE(cert_set_init_set("plain", "web", "client", "http"), nullptr);
  EXPECT_EQ(read_cert_sets(), before);
  EXPECT_TRUE(fake::state().switched.empty());
  EXPECT_TRUE(fake::state().sent.empty());
  EXPECT_EQ(fake::state().add_op_calls, 0);
}

}  // namespace
