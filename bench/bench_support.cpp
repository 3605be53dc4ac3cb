/*
 * Builds the fixtures for the benchmark programs and turns their timings into counters. A program
 * generates ids and sets, writes them as two key files into a scratch directory and points the
 * fake platform at that directory; only then does it start the library, which finds its files
 * through that state. Timed pairs of library and floor gather in one object per benchmark, which
 * reports their medians at the end. The fake platform's state and the count of logged warnings are
 * shared by the whole process.
 */
#include "bench_support.h"

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../platform/glibutils/id_encoding.h"
#include "fake_platform.h"
#include "../tests/common/remove_tree.h"

namespace bench {

// ---- scratch files ---------------------------------------------------------

namespace {

std::string scratch_parent() {
  if (const char *dir = std::getenv("RR_BENCH_DIR"); dir != nullptr && *dir != '\0')
    return dir;
  if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return g_get_tmp_dir();
}

}  // namespace

// g_mkdtemp replaces the X's in place, so it needs a writable, terminated copy of the pattern. The
// "root" directory made here is the one use_files_in sets as root_path.
Scratch::Scratch() {
  std::string pattern = scratch_parent() + "/rr-bench-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (g_mkdtemp(buffer.data()) == nullptr) {
    std::fprintf(stderr, "bench: cannot create a scratch directory in %s\n",
                 scratch_parent().c_str());
    std::abort();
  }
  dir_ = buffer.data();
  g_mkdir(file("root").c_str(), 0750);
}

Scratch::~Scratch() {
  // RR_BENCH_KEEP=1 leaves the files for a profiler run of one child.
  if (const char *keep = std::getenv("RR_BENCH_KEEP"); keep != nullptr && *keep == '1') {
    std::fprintf(stderr, "bench: kept %s\n", dir_.c_str());
    return;
  }
  rr_test::remove_tree(dir_);
}

std::string cert_set_conf_in(const std::string &dir) { return dir + "/cert_set.conf"; }
std::string properties_conf_in(const std::string &dir) {
  return dir + "/cert_properties.conf";
}

// The reset comes first, so that nothing it clears can undo the assignments below. root_path keeps
// its trailing slash because set paths are appended to it directly.
void use_files_in(const std::string &dir) {
  fake::reset();
  fake::State &s = fake::state();
  s.cert_set_conf = cert_set_conf_in(dir);
  s.properties_conf = properties_conf_in(dir);
  s.root_path = dir + "/root/";
  s.uid_root = 0;
  s.uid_wsd = getuid();
  s.gid_cert = getgid();
  s.count_switches_only = true;
}

// ---- data --------------------------------------------------------------------

std::string make_id(int kind, int n) {
  static const char *const kPrefix[kKinds] = {"cert", "ca", "trusted"};
  char buffer[64];
  // One id in eight has spaces and no suffix: for kind 1, 6 gives "ca-000006.pem" and 7 gives
  // "Device ca 000007".
  if (n % 8 == 7)
    std::snprintf(buffer, sizeof buffer, "Device %s %06d", kPrefix[kind], n);
  else
    std::snprintf(buffer, sizeof buffer, "%s-%06d.pem", kPrefix[kind], n);
  return buffer;
}

Inventory make_inventory(int ids) {
  Inventory inventory;
  // Deals the ids out round robin, numbering each kind from 0: i = 7 becomes number 2 of kind 1.
  // For 100 ids the kinds get 34, 33 and 33.
  for (int i = 0; i < ids; ++i) inventory.ids[i % kKinds].push_back(make_id(i % kKinds, i / kKinds));
  return inventory;
}

std::vector<SetData> make_sets(int sets, const Inventory &inventory) {
  static const int kPerSet[kKinds] = {2, 4, 2};
  static const char *const kActor[2] = {"client", "server"};
  std::vector<SetData> out(static_cast<std::size_t>(sets));
  for (int j = 0; j < sets; ++j) {
    SetData &set = out[static_cast<std::size_t>(j)];
    set.name = "set-" + std::to_string(j);
    // Paths are unique: j % 20 and j % 7 together repeat only after 140 sets, and j / 140 then
    // moves the last component on. Set 5 gets app5/server/svc5/0 and set 145 gets
    // app5/server/svc5/1.
    set.path = "app" + std::to_string(j % 20) + "/" + kActor[j % 2] + "/svc" +
               std::to_string(j % 7) + "/" + std::to_string(j / 140);
    set.uid = 1000 + static_cast<unsigned>(j % 50);
    for (int k = 0; k < kKinds; ++k) {
      const auto &pool = inventory.ids[k];
      // An empty pool leaves the list empty and keeps the modulo below from dividing by zero.
      if (pool.empty()) continue;
      // Set 3 with a pool of 33 takes entries 21, 1, 14 and 27 for its four CA ids. A pool of 13
      // would yield the same id at each step.
      for (int e = 0; e < kPerSet[k]; ++e)
        set.lists[k].push_back(pool[(static_cast<std::size_t>(j) * 7 + e * 13) % pool.size()]);
    }
  }
  return out;
}

namespace {

void write_text(const std::string &path, const char *text, gssize length) {
  GError *error = nullptr;
  if (!g_file_set_contents(path.c_str(), text, length, &error)) {
    std::fprintf(stderr, "bench: cannot write %s: %s\n", path.c_str(), error->message);
    std::abort();
  }
}

}  // namespace

void write_properties(const std::string &path, const Inventory &inventory) {
  static const char *const kType[kKinds] = {"cert", "ca", "trusted"};
  GString *text = g_string_new("# Installed certificates\n");
  // Interleaved, as installation order would leave them.
  std::size_t longest = 0;
  for (const auto &pool : inventory.ids) longest = std::max(longest, pool.size());
  for (std::size_t i = 0; i < longest; ++i) {
    for (int k = 0; k < kKinds; ++k) {
      if (i >= inventory.ids[k].size()) continue;
      // Group names use the same encoding as the lists in encoded_strv, so an id is spelled alike
      // in both files.
      rr::CharPtr group(rr_platform::id_encode(inventory.ids[k][i].c_str()));
      g_string_append_printf(text, "[%s]\ntype=%s\n", group.get(), kType[k]);
    }
  }
  write_text(path, text->str, static_cast<gssize>(text->len));
  g_string_free(text, TRUE);
}

void write_cert_sets(const std::string &path, const std::vector<SetData> &sets) {
  static const char *const kKey[kKinds] = {"cert", "ca", "trusted"};
  rr::KeyFilePtr key_file(g_key_file_new());
  for (const SetData &set : sets) {
    const char *group = set.name.c_str();
    g_key_file_set_string(key_file.get(), group, "path", set.path.c_str());
    for (int k = 0; k < kKinds; ++k) {
      rr::StrvPtr stored = encoded_strv(set.lists[k]);
      g_key_file_set_string_list(key_file.get(), group, kKey[k],
                                 const_cast<const char *const *>(stored.get()),
                                 set.lists[k].size());
    }
    g_key_file_set_integer(key_file.get(), group, "uid", static_cast<int>(set.uid));
  }
  gsize length = 0;
  rr::CharPtr body(g_key_file_to_data(key_file.get(), &length, nullptr));
  // The leading comment goes in as plain text ahead of the serialised groups.
  std::string text = "# Certificate sets of this device\n";
  text.append(body.get(), length);
  write_text(path, text.data(), static_cast<gssize>(text.size()));
}

// The caller owns the array and its strings, in the form g_strfreev releases. No ids give an array
// holding just the terminator, not a null pointer.
char **new_strv(const std::vector<std::string> &ids) {
  char **out = g_new(char *, ids.size() + 1);
  for (std::size_t i = 0; i < ids.size(); ++i) out[i] = g_strdup(ids[i].c_str());
  out[ids.size()] = nullptr;
  return out;
}

rr::StrvPtr encoded_strv(const std::vector<std::string> &ids) {
  char **out = g_new(char *, ids.size() + 1);
  for (std::size_t i = 0; i < ids.size(); ++i) out[i] = rr_platform::id_encode(ids[i].c_str());
  out[ids.size()] = nullptr;
  return rr::StrvPtr(out);
}

// ---- timing --------------------------------------------------------------

namespace {

// Takes a copy because nth_element reorders it. With an even count the lower middle value is the
// largest one left of mid: {4, 1, 3, 2} has upper 3 and lower 2, giving 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(mid), values.end());
  double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  double lower = *std::max_element(values.begin(), values.begin() + static_cast<long>(mid));
  return (lower + upper) / 2;
}

}  // namespace

void Pairs::add(benchmark::State &state, double lib_ns, double floor_ns,
                double iteration_ns) {
  lib_.push_back(lib_ns);
  floor_.push_back(floor_ns);
  // The library wants seconds, and this time decides how many iterations it runs. A negative
  // iteration_ns means lib_ns is used; the CA policy passes the whole call here but records the
  // time per set.
  state.SetIterationTime((iteration_ns >= 0 ? iteration_ns : lib_ns) * 1e-9);
}

void Pairs::report(benchmark::State &state, double goal, bool judged) const {
  const double lib = median(lib_);
  const double floor = median(floor_);
  state.counters["lib_ns"] = lib;
  state.counters["floor_ns"] = floor;
  // A ratio of medians, not a median of ratios; 0 when no pair was added.
  state.counters["ratio"] = floor > 0 ? lib / floor : 0;
  state.counters["goal"] = goal;
  state.counters["judged"] = judged ? 1 : 0;
  state.counters["warnings"] = static_cast<double>(warnings());
}

// ---- the run ------------------------------------------------------------------

namespace {

// Never reset, so a benchmark's "warnings" counter includes those logged by earlier ones in the
// same process.
long warning_count = 0;

void count_log(const gchar *, GLogLevelFlags level, const gchar *message, gpointer) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0)
    return;
  // Prints the first three messages but counts the rest too.
  if (++warning_count <= 3) std::fprintf(stderr, "bench: library logged: %s\n", message);
}

}  // namespace

void capture_logs() { g_log_set_default_handler(count_log, nullptr); }
long warnings() { return warning_count; }

bool smoke() {
  const char *value = std::getenv("RR_BENCH_SMOKE");
  // Unset, empty and "0" mean off; other values turn it on.
  return value != nullptr && std::strcmp(value, "0") != 0 && *value != '\0';
}

std::vector<int64_t> sizes(std::initializer_list<int64_t> all) {
  if (smoke() && all.size() > 0) return {*all.begin()};
  return std::vector<int64_t>(all);
}

void register_sized(const char *name, void (*function)(benchmark::State &),
                    std::initializer_list<int64_t> all, benchmark::TimeUnit unit,
                    void (*tune)(benchmark::internal::Benchmark *, int64_t)) {
  for (int64_t n : sizes(all)) {
    benchmark::internal::Benchmark *b =
        benchmark::RegisterBenchmark(name, function)->Arg(n)->UseManualTime()->Unit(unit);
    // Runs last, so it can override the settings made above, such as the iteration count.
    if (tune != nullptr) tune(b, n);
  }
}

bool check(benchmark::State &state, bool ok, const char *what) {
  // SkipWithError does not leave the benchmark function, so callers must return or break on false.
  if (!ok) state.SkipWithError(what);
  return ok;
}

int run_main(int argc, char **argv, void (*register_all)()) {
  capture_logs();
  register_all();
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows, so an argument still left ends the run with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
