// Configuration files as a device may find them after a hand edit, a copy
// cut short or a stray binary: truncated, binary, very large, with duplicate
// groups or keys, odd encodings. Each case gives its documented start result;
// every accepted case survives a commit, a stop and a new start unchanged,
// and nothing makes GLib complain about a broken precondition.
//
// The seed and regression inputs of the configuration fuzzer are replayed
// here too, so a crash it once found stays fixed in every build.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../fuzz/config_load_harness.h"
#include "fixture.h"
#include "log_capture.h"
#include "platform/certutil.h"

namespace {

const char kInventory[] =
    "[c1]\ntype=cert\n\n[c2]\ntype=cert\n\n[a1]\ntype=ca\n\n[t1]\ntype=trusted\n";

using Check = std::function<void(const rr_fuzz::Snapshot &)>;

struct FileCase {
  const char *label;
  std::string properties;
  std::string cert_sets;
  int start;        // documented result of the start
  Check check = {};  // what the accepted sets must look like
};

std::string repeat_groups(int n) {
  std::string text = "# many sets\n";
  for (int i = 0; i < n; ++i) {
    text += "[set" + std::to_string(i) + "]\npath=f/client/s/" + std::to_string(i) +
            "\ncert=c1;c2;\nuid=" + std::to_string(i) + "\n\n";
  }
  return text;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto &c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

rr_fuzz::MaybeList ids(std::vector<std::string> v) { return v; }

const std::vector<FileCase> &file_cases() {
  static const std::vector<FileCase> cases = {
      // ---- truncated ----
      {"cut_in_group_header", kInventory, "[s]\npath=a/client/b/0\n[se", 1},
      {"cut_in_key", kInventory, "[s]\npath=a/client/b/0\npa", 1},
      {"cut_in_list_value", kInventory, "[s]\npath=a/client/b/0\ncert=c1;c", 0,
       [](const rr_fuzz::Snapshot &s) {
         ASSERT_EQ(s.count("s"), 1u);
         EXPECT_EQ(s.at("s").cert, ids({"c1", "c"}));
       }},
      {"cut_in_escape", kInventory, "[s]\npath=a/client/b/0\ncert=c1;c%2", 1},
      {"cut_in_properties", "[c1]\ntype=cert\n[c2]\nty", "[s]\npath=a/client/b/0\n", 1},
      {"cut_before_newline", kInventory, "[s]\npath=a/client/b/0", 0,
       [](const rr_fuzz::Snapshot &s) { EXPECT_EQ(s.at("s").path, "a/client/b/0"); }},
      // ---- binary ----
      {"binary_cert_sets", kInventory, random_bytes(4096, 1), 1},
      {"binary_properties", random_bytes(4096, 2), "[s]\npath=a/client/b/0\n", 1},
      // GLib reads a value up to an embedded NUL and drops the rest of the line.
      {"nul_inside_value", kInventory, std::string("[s]\npath=a/client/b/0\0junk\n", 27), 0,
       [](const rr_fuzz::Snapshot &s) { EXPECT_EQ(s.at("s").path, "a/client/b/0"); }},
      {"invalid_utf8_path", kInventory, "[s]\npath=a/client/\xff\xfe/0\n", 1},
      {"invalid_utf8_type", "[c1]\ntype=cert\xff\n", "[s]\npath=a/client/b/0\n", 1},
      {"invalid_utf8_set_name", kInventory, "[s\xff]\npath=a/client/b/0\n", 0,
       [](const rr_fuzz::Snapshot &s) { EXPECT_EQ(s.count("s\xff"), 1u); }},
      {"empty_group_name", kInventory, "[]\npath=a/client/b/0\n", 1},
      {"crlf_line_ends", kInventory, "[s]\r\npath=a/client/b/0\r\ncert=c1;\r\n", 0,
       [](const rr_fuzz::Snapshot &s) { ASSERT_EQ(s.size(), 1u); }},
      {"unencoded_separator_in_list", kInventory, "[s]\npath=a/client/b/0\ncert=c1;a/b;\n",
       1},
      {"unencoded_space_in_list", kInventory, "[s]\npath=a/client/b/0\ncert=c 1;\n", 1},
      {"lower_case_escape_in_list", kInventory, "[s]\npath=a/client/b/0\ncert=a%2fb;\n", 1},
      {"undecodable_properties_group", "[c%2f]\ntype=cert\n", "[s]\npath=a/client/b/0\n", 1},
      // ---- duplicates ----
      {"duplicate_groups_merge", kInventory,
       "[s]\npath=a/client/b/0\n[t]\npath=t/server/t/0\n[s]\ncert=c1;\n", 0,
       [](const rr_fuzz::Snapshot &s) {
         ASSERT_EQ(s.size(), 2u);
         EXPECT_EQ(s.at("s").path, "a/client/b/0");
         EXPECT_EQ(s.at("s").cert, ids({"c1"}));
       }},
      {"duplicate_keys_last_wins", kInventory,
       "[s]\npath=a/client/b/0\ncert=c1;\npath=a/client/b/7\ncert=c2;\n", 0,
       [](const rr_fuzz::Snapshot &s) {
         EXPECT_EQ(s.at("s").path, "a/client/b/7");
         EXPECT_EQ(s.at("s").cert, ids({"c2"}));
       }},
      {"duplicate_properties_group", "[c1]\ntype=cert\n[c1]\ntype=ca\n",
       "[s]\npath=a/client/b/0\n", 0},
      {"duplicate_ids_in_list_kept", kInventory, "[s]\npath=a/client/b/0\ncert=c1;c1;\n", 0,
       [](const rr_fuzz::Snapshot &s) { EXPECT_EQ(s.at("s").cert, ids({"c1", "c1"})); }},
      // ---- odd but valid ----
      {"spaces_round_key", kInventory, "[s]\npath = a/client/b/0\n", 0,
       [](const rr_fuzz::Snapshot &s) { EXPECT_EQ(s.at("s").path, "a/client/b/0"); }},
      {"spaces_in_set_name", kInventory, "[ s p ]\npath=a/client/b/0\n", 0,
       [](const rr_fuzz::Snapshot &s) { EXPECT_EQ(s.count(" s p "), 1u); }},
      {"separators_in_set_name", kInventory, "[a/b=c;d#e]\npath=a/client/b/0\n", 0,
       [](const rr_fuzz::Snapshot &s) { EXPECT_EQ(s.count("a/b=c;d#e"), 1u); }},
      {"escaped_newline_in_path", kInventory, "[s]\npath=a\\nb\n", 0,
       [](const rr_fuzz::Snapshot &s) { EXPECT_EQ(s.at("s").path, "a\nb"); }},
      {"bad_escape_in_path", kInventory, "[s]\npath=a\\qb\n", 1},
      {"uid_too_large", kInventory, "[s]\npath=a/client/b/0\nuid=99999999999\n", 0,
       [](const rr_fuzz::Snapshot &s) { EXPECT_EQ(s.at("s").uid, 0u); }},
      {"uid_top_bit", kInventory, "[s]\npath=a/client/b/0\nuid=-2\n", 0,
       [](const rr_fuzz::Snapshot &s) { EXPECT_EQ(s.at("s").uid, 4294967294u); }},
      {"localised_keys_ignored", kInventory,
       "[s]\npath=a/client/b/0\npath[de]=x/y/z/0\ncert[de]=%zz;\n", 0,
       [](const rr_fuzz::Snapshot &s) {
         EXPECT_EQ(s.at("s").path, "a/client/b/0");
         EXPECT_EQ(s.at("s").cert, std::nullopt);
       }},
      {"only_comments", kInventory, "# nothing here\n#\n", 0,
       [](const rr_fuzz::Snapshot &s) { EXPECT_TRUE(s.empty()); }},
      // ---- very large ----
      {"twenty_thousand_sets", kInventory, repeat_groups(20000), 0,
       [](const rr_fuzz::Snapshot &s) {
         ASSERT_EQ(s.size(), 20000u);
         EXPECT_EQ(s.at("set19999").uid, 19999u);
       }},
      {"path_of_two_megabytes", kInventory,
       "[s]\npath=" + std::string(2 << 20, 'p') + "\n", 0,
       [](const rr_fuzz::Snapshot &s) { EXPECT_EQ(s.at("s").path.size(), 2u << 20); }},
      {"list_of_fifty_thousand", kInventory,
       [] {
         std::string text = "[s]\npath=a/client/b/0\ncert=";
         for (int i = 0; i < 50000; ++i) text += "id" + std::to_string(i) + ";";
         return text + "\n";
       }(),
       0,
       [](const rr_fuzz::Snapshot &s) {
         ASSERT_TRUE(s.at("s").cert.has_value());
         EXPECT_EQ(s.at("s").cert->size(), 50000u);
       }},
  };
  return cases;
}

void PrintTo(const FileCase &c, std::ostream *os) { *os << c.label; }

class BadFileTest : public RegistryTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(BadFileTest, GivesDocumentedResultAndSurvivesARewrite) {
  const FileCase &c = GetParam();
  LogCapture log;
  write_file(fake::state().properties_conf, c.properties);
  write_file(fake::state().cert_set_conf, c.cert_sets);
  ASSERT_EQ(cert_set_init(0), c.start);
  if (c.start != 0) {
    EXPECT_EQ(cert_util_error_code(), 1);
  } else if (c.check) {
    c.check(rr_fuzz::snapshot());
  }
  cert_set_destroy();

  // Start, commit, stop, start: the same sets again, or the same refusal.
  rr_fuzz::Outcome out = rr_fuzz::run_config_round(dir_, {c.properties, c.cert_sets});
  EXPECT_EQ(out.start, c.start);
  EXPECT_EQ(out.violation, "") << "commit " << out.commit << ", restart " << out.restart;
  for (const LogEntry &e : log.entries()) {
    EXPECT_FALSE(e.level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) << e.message;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BadFileTest, ::testing::ValuesIn(file_cases()),
                         [](const auto &info) { return std::string(info.param.label); });

// A refused start changes nothing on disk: the file is still what it was, so
// a fixed properties configuration is all a later start needs.
TEST_F(RegistryTest, RefusedStartLeavesTheFilesAlone) {
  const std::string sets = "[s]\npath=a/client/b/0\ncert=c1;\n";
  write_file(fake::state().properties_conf, "[c1]\ntype=bogus\n");
  write_file(fake::state().cert_set_conf, sets);
  EXPECT_EQ(cert_set_init(0), 1);
  cert_set_destroy();
  EXPECT_EQ(read_cert_sets(), sets);

  write_file(fake::state().properties_conf, kInventory);
  ASSERT_EQ(cert_set_init(0), 0);
  EXPECT_EQ(take_vector(cert_set_get_cert(cert_set_lookup("s"))),
            std::vector<std::string>{"c1"});
}

// The fuzzer's creations section reaches the file: created sets are
// committed with their accepted ids, refused ones leave no trace.
TEST_F(RegistryTest, FuzzRoundCommitsTheSetsItCreates) {
  rr_fuzz::Outcome out = rr_fuzz::run_config_round(
      dir_, {kInventory, "[s]\npath=a/client/b/0\n",
             "new\tapp\tclient\tx\tc1,c2\nbad]\tapp\tclient\tx\nnull_actor\tapp"});
  ASSERT_EQ(out.violation, "");
  ASSERT_EQ(cert_set_init(0), 0);
  EXPECT_EQ(cert_set_size(), 2u);
  const cert_set *created = cert_set_lookup("new");
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(std::string(created->path), "app/client/x/0");
  EXPECT_EQ(as_vector(created->cert), (std::vector<std::string>{"c1", "c2"}));
}

// Every input the configuration fuzzer keeps (seeds and regressions) holds
// the fuzzer's invariants in this build too.
TEST(FuzzCorpusReplay, ConfigurationInputsKeepTheirInvariants) {
  std::string here = __FILE__;
  const std::string corpus = here.substr(0, here.rfind('/')) + "/../fuzz/corpus/config_load";
  GDir *dir = g_dir_open(corpus.c_str(), 0, nullptr);
  ASSERT_NE(dir, nullptr) << corpus;
  char *scratch = g_dir_make_tmp("rr-unit-XXXXXX", nullptr);
  ASSERT_NE(scratch, nullptr);
  int replayed = 0;
  while (const char *name = g_dir_read_name(dir)) {
    gchar *data = nullptr;
    gsize len = 0;
    std::string path = corpus + "/" + name;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &data, &len, nullptr)) << path;
    rr_fuzz::Outcome out = rr_fuzz::run_config_round(
        scratch, rr_fuzz::split_input(reinterpret_cast<const uint8_t *>(data), len));
    g_free(data);
    EXPECT_EQ(out.violation, "") << name;
    ++replayed;
  }
  g_dir_close(dir);
  for (const char *f : {"/cert_set.conf", "/cert_properties.conf"})
    g_unlink((std::string(scratch) + f).c_str());
  g_rmdir(scratch);
  g_free(scratch);
  fake::reset();
  EXPECT_GT(replayed, 0);
}

}  // namespace
