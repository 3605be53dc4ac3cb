// Fuzzes the two configuration readers and the writer: arbitrary bytes as
// properties and cert-set configuration, then a start, a rewriting commit, a
// stop and a second start (see config_load_harness.h for the invariants).
#include <cstdio>
#include <cstdlib>

#include "config_load_harness.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  rr_fuzz::install_quiet_log();
  rr_fuzz::scratch_dir();
  std::atexit(rr_fuzz::cleanup_scratch_dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rr_fuzz::Outcome out =
      rr_fuzz::run_config_round(rr_fuzz::scratch_dir(), rr_fuzz::split_input(data, size));
  if (!out.violation.empty()) {
    std::fprintf(stderr, "invariant broken: %s (start %d, commit %d, restart %d)\n",
                 out.violation.c_str(), out.start, out.commit, out.restart);
    std::abort();
  }
  return 0;
}
