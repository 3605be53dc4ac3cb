// Set creation (cert_set_init_set) as the registry grows. Creation has to
// look at every registered set to find the first free index among the
// siblings, so it is linear in the registry by nature; the floor is that
// one pass over the registry's set paths plus the mkdir and chown of the
// set directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cert_set.h"
#include "registry/registry.h"

namespace {

constexpr int kFunctions = 10;

// |n| sets spread over kFunctions function paths svc<k>/server/api, so that
// a new set under svc0/server/api has n / kFunctions siblings.
struct Server {
  bench::Scratch scratch;
  bool started = false;
  explicit Server(int n) {
    bench::Inventory inventory = bench::make_inventory(30);
    std::vector<bench::SetData> sets = bench::make_sets(n, inventory);
    for (int j = 0; j < n; ++j) {
      sets[static_cast<std::size_t>(j)].path = "svc" + std::to_string(j % kFunctions) +
                                               "/server/api/" + std::to_string(j / kFunctions);
      sets[static_cast<std::size_t>(j)].uid = getuid();
    }
    bench::write_properties(bench::properties_conf_in(scratch.dir()), inventory);
    bench::write_cert_sets(bench::cert_set_conf_in(scratch.dir()), sets);
    bench::use_files_in(scratch.dir());
    started = cert_set_init_server(getuid()) == 0;
  }
  ~Server() { cert_set_destroy(); }
};

// The floor: the first free index by one pass over the registry, then the
// set directory made (or found) and handed to its owner.
unsigned floor_create(const std::string &root) {
  static const char kPrefix[] = "svc0/server/api/";
  const std::size_t prefix_length = sizeof kPrefix - 1;
  const guint n = g_hash_table_size(rr::registry.set_table);
  std::vector<bool> used(n + 1, false);
  GHashTableIter iter;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, rr::registry.set_table);
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    const char *path = static_cast<const cert_set *>(value)->path;
    if (path == nullptr || std::strncmp(path, kPrefix, prefix_length) != 0) continue;
    long index = std::strtol(path + prefix_length, nullptr, 10);
    if (index >= 0 && index <= static_cast<long>(n)) used[static_cast<std::size_t>(index)] = true;
  }
  unsigned index = 0;
  while (used[index]) ++index;
  std::string dir = root + kPrefix + std::to_string(index);
  mkdir(dir.c_str(), 0750);
  if (chown(dir.c_str(), getuid(), getgid()) != 0) return 0;
  return index;
}

void BM_Create(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Server server(n);
  if (!bench::check(state, server.started, "start failed")) return;
  const std::string root = server.scratch.dir() + "/root/";
  // The function directory exists, as on a device that has such sets.
  g_mkdir_with_parents((root + "svc0/server/api").c_str(), 0750);
  bench::Pairs pairs;
  for (auto _ : state) {
    cert_set *created = nullptr;
    unsigned floor_index = 0;
    // The floor first: it must not see the set the library adds.
    const double floor_ns = bench::time_ns([&] { floor_index = floor_create(root); });
    const double lib_ns = bench::time_ns(
        [&] { created = cert_set_init_set("bench-new", "svc0", "server", "api"); });
    pairs.add(state, lib_ns, floor_ns);
    const std::string expected = "svc0/server/api/" + std::to_string(n / kFunctions);
    const bool ok = created != nullptr && expected == created->path &&
                    floor_index == static_cast<unsigned>(n / kFunctions);
    // Back to N sets for the next round; the set directory stays, for both.
    cert_set_destroy_set(cert_set_remove_set("bench-new"));
    if (!bench::check(state, ok, "creation failed")) break;
  }
  pairs.report(state, 3, true);
}

void register_all() {
  bench::register_sized("create", BM_Create, {100, 1000, 10000});
}

}  // namespace

int main(int argc, char **argv) { return bench::run_main(argc, argv, register_all); }
