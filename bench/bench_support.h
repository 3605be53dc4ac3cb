// What every benchmark program shares: a scratch directory of real files
// that the fake platform points at, a generator of realistic inventories and
// set configurations, and the paired timing that measures the library and
// its floor in the same process, on the same data, iteration by iteration.
#ifndef RIRAREDARI_BENCH_BENCH_SUPPORT_H
#define RIRAREDARI_BENCH_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <glib.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/glib_ptr.h"

namespace bench {

// ---- scratch files ---------------------------------------------------------

// A fresh directory, removed with everything in it when the owner goes. It
// lies below $RR_BENCH_DIR when that is set, else in /dev/shm when that is
// writable (so the numbers show the work of the code, not of a disk), else in
// the temporary directory.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;

  const std::string &dir() const { return dir_; }
  std::string file(const char *name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Points the fake platform at |dir|: cert_set.conf, cert_properties.conf and
// the certificate root root/ in it; the writing user as owner and group of
// the configuration, so that ownership changes succeed for any user; server
// switches only counted.
void use_files_in(const std::string &dir);
std::string cert_set_conf_in(const std::string &dir);
std::string properties_conf_in(const std::string &dir);

// ---- data --------------------------------------------------------------------

// The three list kinds in their order: cert, ca, trusted.
inline constexpr int kKinds = 3;

// One certificate id of kind |kind| (0 cert, 1 ca, 2 trusted), number |n|.
// One id in eight holds spaces, so its stored form has escapes, as for ids
// taken from certificate subjects.
std::string make_id(int kind, int n);

// |ids| installed certificates spread over the three kinds.
struct Inventory {
  std::vector<std::string> ids[kKinds];
};
Inventory make_inventory(int ids);

struct SetData {
  std::string name;
  std::string path;
  std::vector<std::string> lists[kKinds];
  unsigned uid = 0;
};

// |sets| sets of a device: paths spread over 20 functions and 7 services;
// each lists 2 own certificates, 4 CA certificates and 2 trusted ones of the
// inventory; owners among 50 uids.
std::vector<SetData> make_sets(int sets, const Inventory &inventory);

// The properties configuration of |inventory| (a comment line, then one
// group per id with its "type"), written to |path|.
void write_properties(const std::string &path, const Inventory &inventory);

// The cert-set configuration of |sets|, written to |path| with a comment at
// the top, as the library writes it.
void write_cert_sets(const std::string &path, const std::vector<SetData> &sets);

// A NULL-terminated copy of |ids| from the GLib allocator.
char **new_strv(const std::vector<std::string> &ids);

// A NULL-terminated list of the stored (encoded) forms of |ids|.
rr::StrvPtr encoded_strv(const std::vector<std::string> &ids);

// ---- timing --------------------------------------------------------------

// Nanoseconds that |f| took, on the steady clock.
template <typename F>
double time_ns(F &&f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count();
}

// Collects the time of the library path and of its floor, one pair per
// iteration, and reports medians and their ratio as counters:
//   lib_ns, floor_ns   median time of one run of each
//   ratio              lib_ns / floor_ns
//   goal               the ratio aimed at (0: none)
//   judged             1 when the goal holds at this size, 0 when the size
//                      only shows growth (fixed costs dominate there)
//   warnings           messages the library logged (0 in a sound run)
// The benchmark's own time is the library's (UseManualTime).
class Pairs {
 public:
  // Runs |lib| and |floor| once each, in alternating order from one
  // iteration to the next, so neither always meets the warmer cache.
  template <typename Lib, typename Floor>
  void run(benchmark::State &state, Lib &&lib, Floor &&floor) {
    double lib_time = 0;
    double floor_time = 0;
    if (lib_.size() % 2 == 0) {
      lib_time = time_ns(lib);
      floor_time = time_ns(floor);
    } else {
      floor_time = time_ns(floor);
      lib_time = time_ns(lib);
    }
    add(state, lib_time, floor_time);
  }

  // Records one pair measured by the caller. The iteration's time is
  // |lib_ns| unless |iteration_ns| is given.
  void add(benchmark::State &state, double lib_ns, double floor_ns,
           double iteration_ns = -1);

  void report(benchmark::State &state, double goal, bool judged) const;

 private:
  std::vector<double> lib_;
  std::vector<double> floor_;
};

// ---- the run ------------------------------------------------------------------

// Library warnings are counted (and the first few printed) instead of
// flooding the output; a benchmark reports the count.
void capture_logs();
long warnings();

// RR_BENCH_SMOKE=1: every benchmark runs at its smallest size only, briefly.
bool smoke();

// |all| in smoke mode only the first (smallest) size.
std::vector<int64_t> sizes(std::initializer_list<int64_t> all);

// Registers |function| as |name| at each of sizes(all), timed by hand and
// shown in |unit|; |tune|, when given, adjusts each registration by its size.
void register_sized(const char *name, void (*function)(benchmark::State &),
                    std::initializer_list<int64_t> all,
                    benchmark::TimeUnit unit = benchmark::kMicrosecond,
                    void (*tune)(benchmark::internal::Benchmark *, int64_t) = nullptr);

// Fails the benchmark with |what| when |ok| is false; returns |ok|.
bool check(benchmark::State &state, bool ok, const char *what);

// The common main: runs the benchmarks registered by |register_all|.
int run_main(int argc, char **argv, void (*register_all)());

}  // namespace bench

#endif
