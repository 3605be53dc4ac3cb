// One round of the configuration life cycle over the fake platform: both
// configuration files written from arbitrary bytes, a start, a commit that
// only rewrites the cert-set configuration, a stop, and a second start.
//
// The invariants checked are what a device relies on after any edit of the
// files by hand or by a crashed writer:
//   - nothing crashes, whatever the bytes;
//   - a configuration that starts is also one that a commit can write back;
//   - after a successful commit the next start succeeds and yields exactly
//     the same sets (names, paths, uids, and the three lists with NULL and
//     empty told apart).
//
// Header only, so that the fuzzer and the unit test that replays its corpus
// share the same checks.
#ifndef RIRAREDARI_TESTS_FUZZ_CONFIG_LOAD_HARNESS_H
#define RIRAREDARI_TESTS_FUZZ_CONFIG_LOAD_HARNESS_H

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cert_set.h"
#include "fake_platform.h"
#include "set_snapshot.h"

namespace rr_fuzz {

// The byte that separates the properties configuration (before it) from the
// cert-set configuration (after it) in one input. An input without it is a
// cert-set configuration next to an empty inventory.
inline constexpr char kSeparator = '\0';

struct Inputs {
  std::string_view properties;
  std::string_view cert_sets;
};

inline Inputs split_input(const uint8_t *data, size_t size) {
  std::string_view all(reinterpret_cast<const char *>(data), size);
  size_t cut = all.find(kSeparator);
  if (cut == std::string_view::npos) return {std::string_view(), all};
  return {all.substr(0, cut), all.substr(cut + 1)};
}

inline bool write_bytes(const std::string &path, std::string_view bytes) {
  return g_file_set_contents(path.c_str(), bytes.data(),
                             static_cast<gssize>(bytes.size()), nullptr);
}

// Points the fake platform at |dir| (which must exist) with a clean state.
inline void use_scratch_dir(const std::string &dir) {
  fake::reset();
  fake::State &s = fake::state();
  s.cert_set_conf = dir + "/cert_set.conf";
  s.properties_conf = dir + "/cert_properties.conf";
  s.root_path = dir + "/root/";
}

struct Outcome {
  int start = -1;    // result of the first start
  int commit = -1;   // result of the commit; -1 when the start failed
  int restart = -1;  // result of the second start; -1 when not reached
  std::string violation;  // empty when every invariant held
};

// The round itself; run_config_round adds the checks on the lock.
inline Outcome run_config_round_body(const std::string &dir, const Inputs &in) {
  Outcome out;
  use_scratch_dir(dir);
  const fake::State &s = fake::state();
  if (!write_bytes(s.properties_conf, in.properties) ||
      !write_bytes(s.cert_set_conf, in.cert_sets)) {
    out.violation = "cannot write the scratch files";
    return out;
  }

  out.start = cert_set_init(0);
  if (out.start != 0) {
    // A refused start must still leave a state that a stop clears.
    cert_set_destroy();
    if (cert_set_size() != 0) out.violation = "sets left after a failed start and a stop";
    return out;
  }
  Snapshot before = snapshot();
  if (before.size() != cert_set_size()) {
    out.violation = "cert_set_names and cert_set_size disagree";
    cert_set_destroy();
    return out;
  }

  int status = -1;
  out.commit = cert_set_write(nullptr, nullptr, &status);
  cert_set_destroy();
  if (status != 0) {
    out.violation = "a commit without operations reported a confirmed request";
    return out;
  }
  if (out.commit != 0) {
    out.violation = "a configuration that starts cannot be written back";
    return out;
  }

  out.restart = cert_set_init(0);
  if (out.restart != 0) {
    out.violation = "the configuration written by a commit does not start";
    cert_set_destroy();
    return out;
  }
  Snapshot after = snapshot();
  cert_set_destroy();
  if (after != before) out.violation = "the sets changed across a commit and a restart";
  return out;
}

// Runs one round in |dir|. Leaves the library stopped and, whatever the
// files held, the configuration lock released as often as it was taken:
// a lock kept after a stop would shut every other process out.
inline Outcome run_config_round(const std::string &dir, const Inputs &in) {
  Outcome out = run_config_round_body(dir, in);
  const fake::State &s = fake::state();
  if (out.violation.empty() && s.unlock_calls != s.lock_calls)
    out.violation = "a stop left the configuration lock held";
  return out;
}

}  // namespace rr_fuzz

#endif
