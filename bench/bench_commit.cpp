// Commits in the server: a rewrite of the cert-set configuration with N sets
// (cert_set_write(NULL, NULL, &status)) against building the same key file,
// g_key_file_to_data and g_file_set_contents; and the CA policy, which
// commits every changed event client set on its own, per changed set against
// one commit.
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "cert_set.h"

namespace {

constexpr const char *kKeys[bench::kKinds] = {"cert", "ca", "trusted"};

// A started server with |sets| and the stored form of every set, for the
// floor to build the same file from.
struct Server {
  bench::Scratch scratch;
  std::vector<bench::SetData> sets;
  std::vector<rr::StrvPtr> stored[bench::kKinds];
  std::string original;  // the file as first written
  bool started = false;

  Server(std::vector<bench::SetData> data, const bench::Inventory &inventory)
      : sets(std::move(data)) {
    bench::write_properties(bench::properties_conf_in(scratch.dir()), inventory);
    bench::write_cert_sets(bench::cert_set_conf_in(scratch.dir()), sets);
    bench::use_files_in(scratch.dir());
    for (const bench::SetData &set : sets)
      for (int k = 0; k < bench::kKinds; ++k)
        stored[k].push_back(bench::encoded_strv(set.lists[k]));
    gchar *text = nullptr;
    gsize length = 0;
    g_file_get_contents(bench::cert_set_conf_in(scratch.dir()).c_str(), &text, &length,
                        nullptr);
    original.assign(text, length);
    g_free(text);
    started = cert_set_init_server(0) == 0 && cert_set_size() == sets.size();
  }
  ~Server() { cert_set_destroy(); }

  // The floor: the same key file built from the stored forms, serialised and
  // written with g_file_set_contents beside the configuration.
  bool write_floor() const {
    rr::KeyFilePtr key_file(g_key_file_new());
    for (std::size_t i = 0; i < sets.size(); ++i) {
      const char *group = sets[i].name.c_str();
      g_key_file_set_string(key_file.get(), group, "path", sets[i].path.c_str());
      for (int k = 0; k < bench::kKinds; ++k)
        g_key_file_set_string_list(key_file.get(), group, kKeys[k],
                                   const_cast<const char *const *>(stored[k][i].get()),
                                   sets[i].lists[k].size());
      g_key_file_set_integer(key_file.get(), group, "uid", static_cast<int>(sets[i].uid));
    }
    gsize length = 0;
    rr::CharPtr data(g_key_file_to_data(key_file.get(), &length, nullptr));
    return g_file_set_contents(scratch.file("floor.conf").c_str(), data.get(),
                               static_cast<gssize>(length), nullptr) != FALSE;
  }
};

int commit_all() {
  int status = 0;
  return cert_set_write(nullptr, nullptr, &status);
}

// A rewrite by the process that wrote the file last: the steady state of a
// server committing one change after another.
void BM_Commit(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  bench::Inventory inventory = bench::make_inventory(n);
  Server server(bench::make_sets(n, inventory), inventory);
  if (!bench::check(state, server.started, "start failed")) return;
  // The first commit of a process reads the file in full; see the next one.
  bench::check(state, commit_all() == 0, "commit failed");
  bench::Pairs pairs;
  for (auto _ : state) {
    int result = 1;
    bool floor_ok = false;
    pairs.run(state, [&] { result = commit_all(); }, [&] { floor_ok = server.write_floor(); });
    if (!bench::check(state, result == 0 && floor_ok, "commit failed")) break;
  }
  pairs.report(state, 1.25, n >= 10000);
}

// A rewrite after the file was changed by someone else (or the first
// commit of a process): the current file has to be read in full to keep its
// leading comments and to find it missing or broken, which a floor that
// only writes never does.
void BM_CommitAfterOtherWriter(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  bench::Inventory inventory = bench::make_inventory(n);
  Server server(bench::make_sets(n, inventory), inventory);
  if (!bench::check(state, server.started, "start failed")) return;
  const std::string conf = bench::cert_set_conf_in(server.scratch.dir());
  bench::Pairs pairs;
  for (auto _ : state) {
    // Another writer puts the file back as it was first written.
    if (!g_file_set_contents(conf.c_str(), server.original.data(),
                             static_cast<gssize>(server.original.size()), nullptr))
      break;
    int result = 1;
    bool floor_ok = false;
    pairs.run(state, [&] { result = commit_all(); }, [&] { floor_ok = server.write_floor(); });
    if (!bench::check(state, result == 0 && floor_ok, "commit failed")) break;
  }
  // No goal: the floor never reads the file (see above).
  pairs.report(state, 0, false);
}

// ---- CA policy -----------------------------------------------------------------

// |count| event client sets (event/client/http/<i>) that use the 8 CA
// certificates of the inventory, and ten other sets.
Server *new_policy_server(int count) {
  bench::Inventory inventory = bench::make_inventory(24);
  std::vector<bench::SetData> sets = bench::make_sets(10, inventory);
  for (int i = 0; i < count; ++i) {
    bench::SetData client;
    client.name = "event-client-" + std::to_string(i);
    client.path = "event/client/http/" + std::to_string(i);
    client.uid = 1000;
    client.lists[1] = inventory.ids[1];
    sets.push_back(std::move(client));
  }
  return new Server(std::move(sets), inventory);
}

constexpr const char *kNewCa = "Added CA 000001";

// cert_set_use_all_ca_certs_add (|add|) or _remove of one CA id over every
// event client set, per changed set, against one commit of the same
// registry. The other operation puts the sets back between iterations.
void policy(benchmark::State &state, bool add) {
  const int count = static_cast<int>(state.range(0));
  std::unique_ptr<Server> server(new_policy_server(count));
  if (!bench::check(state, server->started, "start failed")) return;
  bench::check(state, commit_all() == 0, "commit failed");
  bench::Pairs pairs;
  for (auto _ : state) {
    if (!add && cert_set_use_all_ca_certs_add(kNewCa) != 0) break;
    int result = 1;
    int commit = 0;
    // One commit: the median of three just before the call and three just
    // after it, since a call this long is timed only a few times and the
    // machine may change pace meanwhile.
    double commits[6];
    for (int i = 0; i < 3; ++i) commits[i] = bench::time_ns([&] { commit |= commit_all(); });
    const double op_ns = bench::time_ns([&] {
      result = add ? cert_set_use_all_ca_certs_add(kNewCa)
                   : cert_set_use_all_ca_certs_remove(kNewCa);
    });
    for (int i = 3; i < 6; ++i) commits[i] = bench::time_ns([&] { commit |= commit_all(); });
    std::sort(std::begin(commits), std::end(commits));
    const double commit_ns = (commits[2] + commits[3]) / 2;
    // Timed as the whole call, so that the number of calls suits its length.
    pairs.add(state, op_ns / count, commit_ns, op_ns);
    if (add && cert_set_use_all_ca_certs_remove(kNewCa) != 0) break;
    if (!bench::check(state, result == 0 && commit == 0, "policy failed")) break;
  }
  pairs.report(state, 1.25, true);
}

void BM_CaAdd(benchmark::State &state) { policy(state, true); }
void BM_CaRemove(benchmark::State &state) { policy(state, false); }

void register_all() {
  bench::register_sized("commit", BM_Commit, {100, 1000, 10000});
  bench::register_sized("commit_after_other_writer", BM_CommitAfterOtherWriter,
                        {100, 1000, 10000});
  using Function = void (*)(benchmark::State &);
  const std::pair<const char *, Function> policies[] = {
      {"ca_add_per_set", BM_CaAdd}, {"ca_remove_per_set", BM_CaRemove}};
  for (auto [name, function] : policies) {
    bench::register_sized(name, function, {10, 100, 1000}, benchmark::kMillisecond,
                          [](benchmark::internal::Benchmark *b, int64_t n) {
                            // Each call commits once per set, and so does
                            // putting the sets back: a few calls show enough.
                            if (n >= 1000) b->Iterations(2);
                          });
  }
}

}  // namespace

int main(int argc, char **argv) { return bench::run_main(argc, argv, register_all); }
