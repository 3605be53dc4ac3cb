// Work on long lists of ids: insertion (cert_set_insert_ca), comparison
// (cert_set_cmp_sets) and the delivery passes of a commit, each against one
// hash-set pass over the same ids: a GHashTable of the ids (borrowed
// strings) built once and every id looked up in it once, which is what
// telling two lists apart costs at the least.
#include <string>
#include <vector>

#include "bench_support.h"
#include "cert_set.h"
#include "commit/commit.h"
#include "common/list_kinds.h"
#include "fake_platform.h"

namespace {

// The floor: build a hash set of |members| and look every id of |probes| up.
std::size_t hash_set_pass(char *const *members, char *const *probes) {
  rr::HashTablePtr set(g_hash_table_new(g_str_hash, g_str_equal));
  for (char *const *p = members; *p != nullptr; ++p) g_hash_table_add(set.get(), *p);
  std::size_t found = 0;
  for (char *const *p = probes; *p != nullptr; ++p)
    found += g_hash_table_contains(set.get(), *p) ? 1 : 0;
  return found;
}

std::vector<std::string> ca_ids(int from, int count) {
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(count));
  for (int i = from; i < from + count; ++i) ids.push_back(bench::make_id(1, i));
  return ids;
}

// A started server whose inventory holds |ca| CA ids and whose
// configuration holds one small set.
struct Server {
  bench::Scratch scratch;
  bool started = false;
  explicit Server(int ca) {
    bench::Inventory inventory;
    inventory.ids[1] = ca_ids(0, ca);
    bench::write_properties(bench::properties_conf_in(scratch.dir()), inventory);
    bench::SetData keep;
    keep.name = "keep";
    keep.path = "app/server/keep/0";
    keep.lists[1] = ca_ids(0, 2);
    bench::write_cert_sets(bench::cert_set_conf_in(scratch.dir()), {keep});
    bench::use_files_in(scratch.dir());
    started = cert_set_init_server(0) == 0;
  }
  ~Server() { cert_set_destroy(); }
};

// A record of our own, never registered: a commit delivers its switches but
// does not write it to the file.
rr::CertSetPtr new_record(const char *path, char **ca) {
  cert_set *set = g_new0(cert_set, 1);
  set->name = g_strdup("bench");
  set->path = g_strdup(path);
  set->ca = ca;
  return rr::CertSetPtr(set);
}

// Insertion of |m| CA ids, one in ten of them repeated, as a list replacing
// the set's list (validation against the inventory, de-duplication, copy).
void BM_Insert(benchmark::State &state) {
  const int m = static_cast<int>(state.range(0));
  Server server(m);
  if (!bench::check(state, server.started, "start failed")) return;
  const int distinct = m - m / 10;
  std::vector<std::string> entries;
  for (int i = 0; i < m; ++i)
    entries.push_back(bench::make_id(1, static_cast<int>((static_cast<long>(i) * 7919) % distinct)));
  rr::StrvPtr list(bench::new_strv(entries));
  rr::CertSetPtr set = new_record("app/server/bench/0", nullptr);
  bench::Pairs pairs;
  for (auto _ : state) {
    int result = 1;
    std::size_t found = 0;
    pairs.run(
        state, [&] { result = cert_set_insert_ca(set.get(), list.get()); },
        [&] { found = hash_set_pass(list.get(), list.get()); });
    benchmark::DoNotOptimize(found);
    if (!bench::check(state, result == 0 && g_strv_length(set->ca) == static_cast<guint>(distinct),
                      "insertion failed"))
      break;
  }
  pairs.report(state, 3, true);
}

// Comparison of two states whose ca lists hold the same |m| ids in
// different orders: every id has to be found.
void BM_Compare(benchmark::State &state) {
  const int m = static_cast<int>(state.range(0));
  std::vector<std::string> ids = ca_ids(0, m);
  std::vector<std::string> shuffled;
  for (int i = 0; i < m; ++i)
    shuffled.push_back(ids[static_cast<std::size_t>((static_cast<long>(i) * 7919) % m)]);
  rr::CertSetPtr a = new_record("app/server/bench/0", bench::new_strv(ids));
  rr::CertSetPtr b = new_record("app/server/bench/0", bench::new_strv(shuffled));
  bench::Pairs pairs;
  for (auto _ : state) {
    int result = 1;
    std::size_t found = 0;
    pairs.run(
        state, [&] { result = cert_set_cmp_sets(a.get(), b.get()); },
        [&] { found = hash_set_pass(b->ca, a->ca); });
    benchmark::DoNotOptimize(found);
    if (!bench::check(state, result == 0, "comparison failed")) break;
  }
  pairs.report(state, 3, true);
}

// Old ca list ids 0..m-1, new ca list ids m/2..m/2+m-1: half of the ids go
// off, as many come on.
struct Change {
  rr::CertSetPtr old_set;
  rr::CertSetPtr new_set;
  explicit Change(int m)
      : old_set(new_record("app/server/bench/0", bench::new_strv(ca_ids(0, m)))),
        new_set(new_record("app/server/bench/0", bench::new_strv(ca_ids(m / 2, m)))) {}
};

// The six passes of a change in the server, in the commit's order: every
// switch-off of the three lists, then every switch-on.
int delivery_passes(const cert_set *old_set, const cert_set *new_set) {
  for (const rr::ListKindInfo &kind : rr::kListKinds) {
    char **old_list = rr::list_of(old_set, kind);
    if (old_list != nullptr &&
        rr::queue_disable_ops(nullptr, old_list, rr::list_of(new_set, kind), old_set->path) != 0)
      return 1;
  }
  for (const rr::ListKindInfo &kind : rr::kListKinds) {
    char **new_list = rr::list_of(new_set, kind);
    if (new_list != nullptr &&
        rr::queue_enable_ops(nullptr, rr::list_of(old_set, kind), new_list, new_set->path) != 0)
      return 1;
  }
  return 0;
}

// Times |step| on a change of range(0) ids in the server against the hash-set
// floor; each run must succeed and switch exactly the ids that changed. The
// ratio is judged from |judged_from| ids on.
template <typename Step>
void time_change(benchmark::State &state, Step step, const char *failure, int judged_from) {
  const int m = static_cast<int>(state.range(0));
  Server server(2);
  if (!bench::check(state, server.started, "start failed")) return;
  Change change(m);
  bench::Pairs pairs;
  for (auto _ : state) {
    fake::state().switch_count = 0;
    int result = 1;
    std::size_t found = 0;
    pairs.run(
        state, [&] { result = step(change.old_set.get(), change.new_set.get()); },
        [&] { found = hash_set_pass(change.new_set->ca, change.old_set->ca); });
    benchmark::DoNotOptimize(found);
    if (!bench::check(state, result == 0 && fake::state().switch_count == 2 * (m - m / 2),
                      failure))
      break;
  }
  pairs.report(state, 3, m >= judged_from);
}

void BM_DeliveryPasses(benchmark::State &state) {
  time_change(state, delivery_passes, "delivery failed", 0);
}

// The same change through the whole commit, cert_set_write(old, new) in the
// server: the passes plus the rewrite of a configuration holding one small
// set, a fixed cost that only long lists outweigh.
void BM_CommitChange(benchmark::State &state) {
  int status = 0;
  time_change(
      state,
      [&](cert_set *old_set, cert_set *new_set) {
        return cert_set_write(old_set, new_set, &status);
      },
      "commit failed", 100000);
}

void register_all() {
  using Function = void (*)(benchmark::State &);
  const std::pair<const char *, Function> paths[] = {
      {"insert", BM_Insert},
      {"compare", BM_Compare},
      {"delivery_passes", BM_DeliveryPasses},
      {"commit_change", BM_CommitChange},
  };
  for (auto [name, function] : paths) bench::register_sized(name, function, {10, 1000, 100000});
}

}  // namespace

int main(int argc, char **argv) { return bench::run_main(argc, argv, register_all); }
