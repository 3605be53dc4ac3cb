// Fuzzes the stored form of certificate ids (see id_encoding_harness.h).
#include <cstdio>
#include <cstdlib>

#include "fuzz_common.h"
#include "id_encoding_harness.h"

// Feeds fuzz inputs to the id encoding check and aborts when it names a broken property, so that
// the fuzzer records the input as a crash.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  rr_fuzz::install_quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string broken = rr_fuzz::check_id_encoding(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
