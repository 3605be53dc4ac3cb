// Set paths that a hand-edited cert-set configuration may hold: components
// that climb out of the certificate root, absolute paths, empty components,
// escapes, and a link in place of a directory. A server that loads such a
// set, switches its certificates and tears it down must touch nothing
// outside the certificate root, must not fail because of it, and must leave
// a configuration that the next start accepts.
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "cert_set.h"
#include "platform/certutil.h"
#include "scratch.h"

namespace {

struct PathCase {
  const char *label;
  std::string stored;  // the "path" value as written in the file
  std::string loaded;  // what the start reads from it
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.label; }

// Every entry below |dir| (not following links) with its size, except the
// subtrees in |skip| (relative paths).
void walk(const std::string &base, const std::string &rel,
          const std::set<std::string> &skip, std::map<std::string, long> *out) {
  if (skip.count(rel) != 0) return;
  const std::string full = rel.empty() ? base : base + "/" + rel;
  GStatBuf st;
  if (g_lstat(full.c_str(), &st) != 0) return;
  (*out)[rel] = S_ISDIR(st.st_mode) ? -1 : static_cast<long>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return;
  if (GDir *d = g_dir_open(full.c_str(), 0, nullptr)) {
    while (const char *name = g_dir_read_name(d))
      walk(base, rel.empty() ? name : rel + "/" + name, skip, out);
    g_dir_close(d);
  }
}

class HostilePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(HostilePathTest, TouchesNothingOutsideTheRoot) {
  const PathCase &c = GetParam();
  rr_test::ScratchPrefix scratch;
  scratch.write_properties("[c1]\ntype=cert\n\n[c2]\ntype=cert\n");
  scratch.write_cert_sets("[s]\npath=" + c.stored + "\ncert=c1;\nuid=0\n\n[other]\npath=o/server/o/0\n");
  // Bait around the root: beside it, above it, and where the climbing paths
  // lead; and a link inside the root pointing out of it.
  scratch.write_file("outside/x/0/c1.cert", "c1\n");
  scratch.write_file("outside/0/keep", "keep\n");
  scratch.write_file("var/lib/certs/keep", "keep\n");
  scratch.write_file("abs/x/y/0/keep", "keep\n");
  ASSERT_EQ(symlink(scratch.at("outside").c_str(), (scratch.cert_root() + "link").c_str()), 0);

  std::map<std::string, long> before, after;
  const std::set<std::string> skip = {"var/lib/certs/sets", "etc/certs", "var/log"};
  walk(scratch.path(), "", skip, &before);

  ASSERT_EQ(cert_set_init_server(getuid()), 0)
      << (cert_util_error_msg() ? cert_util_error_msg() : "");
  cert_set *set = cert_set_lookup("s");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(std::string(set->path), c.loaded);

  // A change switches c1 off and c2 on for the hostile path.
  cert_set *copy = cert_set_copy_set(set);
  char c2[] = "c2";
  char *list[] = {c2, nullptr};
  ASSERT_EQ(cert_set_insert_cert(set, list), 0);
  int status = -1;
  EXPECT_EQ(cert_set_write(copy, set, &status), 0)
      << (cert_util_error_msg() ? cert_util_error_msg() : "");
  cert_set_destroy_set(copy);

  // Teardown removes the set's directory (whatever that path names) and
  // commits the removal.
  EXPECT_EQ(cert_set_exit_flexible_set(&set), 0);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(cert_set_lookup("s"), nullptr);
  cert_set_destroy();

  walk(scratch.path(), "", skip, &after);
  EXPECT_EQ(after, before) << "something outside the certificate root changed";
  EXPECT_EQ(scratch.read_file("outside/x/0/c1.cert"), "c1\n");

  ASSERT_EQ(cert_set_init_server(getuid()), 0);
  EXPECT_EQ(cert_set_lookup("s"), nullptr);
  EXPECT_NE(cert_set_lookup("other"), nullptr);
  cert_set_destroy();
}

INSTANTIATE_TEST_SUITE_P(
    Paths, HostilePathTest,
    ::testing::ValuesIn(std::vector<PathCase>{
        {"climbs_out", "../../../../outside/x/0", "../../../../outside/x/0"},
        {"climbs_out_midway", "f/../../../../../outside/0", "f/../../../../../outside/0"},
        {"only_dot_dot", "..", ".."},
        {"only_dot", ".", "."},
        {"absolute", "/abs/x/y/0", "/abs/x/y/0"},
        {"empty_components", "f//client/s/0", "f//client/s/0"},
        {"trailing_slash", "f/client/s/0/", "f/client/s/0/"},
        {"dot_components", "./f/./client/s/0", "./f/./client/s/0"},
        {"escaped_newline", "f/client/s\\n/0", "f/client/s\n/0"},
        {"through_a_link", "link/x/0", "link/x/0"},
        {"link_itself", "link", "link"},
        {"long", std::string(100 * 1024, 'p') + "/client/s/0",
         std::string(100 * 1024, 'p') + "/client/s/0"},
    }),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
