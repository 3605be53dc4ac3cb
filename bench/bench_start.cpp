// A start (cert_set_init) with N sets and N installed certificates, against
// the floor of loading both files with GKeyFile and reading every key that
// the loader reads; and the peak memory of the two, each measured in a fresh
// child process.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "cert_set.h"

namespace {

// Both files of a device with |n| sets and |n| ids, in a scratch directory.
struct Device {
  bench::Scratch scratch;
  explicit Device(int n) {
    bench::Inventory inventory = bench::make_inventory(n);
    bench::write_properties(bench::properties_conf_in(scratch.dir()), inventory);
    bench::write_cert_sets(bench::cert_set_conf_in(scratch.dir()),
                           bench::make_sets(n, inventory));
    bench::use_files_in(scratch.dir());
  }
};

// The floor: what any reader of the two files must do with GKeyFile. Each
// file is loaded, every key the loader reads is read, and the file is freed.
// Returns the number of groups seen, so nothing is optimised away.
std::size_t floor_start(const std::string &dir) {
  std::size_t seen = 0;
  {
    rr::KeyFilePtr properties(g_key_file_new());
    g_key_file_load_from_file(properties.get(), bench::properties_conf_in(dir).c_str(),
                              G_KEY_FILE_KEEP_COMMENTS, nullptr);
    gsize count = 0;
    rr::StrvPtr groups(g_key_file_get_groups(properties.get(), &count));
    for (gsize i = 0; i < count; ++i) {
      rr::CharPtr type(g_key_file_get_string(properties.get(), groups.get()[i], "type", nullptr));
      seen += type != nullptr;
    }
  }
  rr::KeyFilePtr sets(g_key_file_new());
  g_key_file_load_from_file(sets.get(), bench::cert_set_conf_in(dir).c_str(),
                            G_KEY_FILE_KEEP_COMMENTS, nullptr);
  gsize count = 0;
  rr::StrvPtr groups(g_key_file_get_groups(sets.get(), &count));
  for (gsize i = 0; i < count; ++i) {
    const char *group = groups.get()[i];
    rr::CharPtr path(g_key_file_get_string(sets.get(), group, "path", nullptr));
    for (const char *key : {"cert", "ca", "trusted"}) {
      rr::StrvPtr list(g_key_file_get_string_list(sets.get(), group, key, nullptr, nullptr));
      benchmark::DoNotOptimize(list.get());
    }
    seen += static_cast<std::size_t>(g_key_file_get_integer(sets.get(), group, "uid", nullptr)) > 0;
  }
  return seen;
}

void BM_Start(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Device device(n);
  bench::Pairs pairs;
  for (auto _ : state) {
    cert_set_destroy();
    int result = 1;
    std::size_t seen = 0;
    pairs.run(
        state, [&] { result = cert_set_init(0); },
        [&] { seen = floor_start(device.scratch.dir()); });
    benchmark::DoNotOptimize(seen);
    if (!bench::check(state, result == 0 && cert_set_size() == static_cast<unsigned>(n),
                      "start failed"))
      break;
  }
  cert_set_destroy();
  pairs.report(state, 1.25, n >= 10000);
}

// ---- peak memory ----------------------------------------------------------------

// Reads a "Vm...:  <n> kB" line of /proc/self/status.
long status_kb(const char *field) {
  FILE *status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      value = std::strtol(line + length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return value;
}

// The child: a fresh process, so no heap that another run freed is reused.
// It resets its high-water mark, notes its resident size, runs the start
// (lib) or the floor, and prints the resident size before and the peak, in
// kB. A start keeps its registry until the peak is read, as a running
// process does.
int peak_child(const char *what, const char *dir) {
  bench::use_files_in(dir);
  if (int fd = open("/proc/self/clear_refs", O_WRONLY); fd >= 0) {
    // "5" resets the peak resident size to the current one.
    if (write(fd, "5", 1) != 1) std::fprintf(stderr, "bench: cannot reset peak\n");
    close(fd);
  }
  const long before = status_kb("VmRSS");
  if (std::strcmp(what, "lib") == 0) {
    if (cert_set_init(0) != 0) return 2;
  } else {
    benchmark::DoNotOptimize(floor_start(dir));
  }
  const long peak = status_kb("VmHWM");
  std::printf("%ld %ld\n", before, peak);
  return 0;
}

// Runs this program again as a peak child; returns its peak above its
// starting resident size in kB, or -1.
long child_peak_kb(const char *what, const std::string &dir) {
  int out[2];
  if (pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl("/proc/self/exe", "bench_start", "--rr-peak-child", what, dir.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char buffer[128] = {};
  std::size_t used = 0;
  ssize_t got;
  while (used + 1 < sizeof buffer &&
         (got = read(out[0], buffer + used, sizeof buffer - 1 - used)) > 0)
    used += static_cast<std::size_t>(got);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long before = 0;
  long peak = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(buffer, "%ld %ld", &before, &peak) != 2)
    return -1;
  return peak - before;
}

void BM_PeakMemory(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Device device(n);
  long lib_kb = -1;
  long floor_kb = -1;
  for (auto _ : state) {
    const double elapsed = bench::time_ns([&] {
      lib_kb = child_peak_kb("lib", device.scratch.dir());
      floor_kb = child_peak_kb("floor", device.scratch.dir());
    });
    state.SetIterationTime(elapsed * 1e-9);
  }
  if (!bench::check(state, lib_kb >= 0 && floor_kb > 0, "peak child failed")) return;
  // Reported in kB in place of nanoseconds: the table's columns are the
  // library's value, the floor's and their ratio.
  state.counters["lib_ns"] = static_cast<double>(lib_kb);
  state.counters["floor_ns"] = static_cast<double>(floor_kb);
  state.counters["ratio"] = static_cast<double>(lib_kb) / static_cast<double>(floor_kb);
  state.counters["goal"] = 2.0;
  state.counters["judged"] = n >= 10000 ? 1 : 0;
  state.counters["warnings"] = static_cast<double>(bench::warnings());
}

void register_all() {
  bench::register_sized("start", BM_Start, {100, 1000, 10000});
  bench::register_sized("peak_memory", BM_PeakMemory, {100, 1000, 10000},
                        benchmark::kMillisecond,
                        [](benchmark::internal::Benchmark *b, int64_t) { b->Iterations(1); });
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--rr-peak-child") == 0) {
    bench::capture_logs();
    return peak_child(argv[2], argv[3]);
  }
  return bench::run_main(argc, argv, register_all);
}
