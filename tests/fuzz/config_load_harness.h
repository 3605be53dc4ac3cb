// One round of the configuration life cycle over the fake platform: both
// configuration files written from arbitrary bytes, a start, sets created
// from arbitrary names, path components and ids and committed one by one, a
// commit that only rewrites the cert-set configuration, a stop, and a second
// start.
//
// The invariants checked are what a device relies on after any edit of the
// files by hand or by a crashed writer, and after any caller's input:
//   - nothing crashes, whatever the bytes;
//   - a configuration that starts is also one that a commit can write back,
//     and a set that creation accepts is one that a commit can write;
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

// One input is "properties NUL cert-sets [NUL creations]". An input without
// a NUL is a cert-set configuration next to an empty inventory. Creations
// are lines "name TAB function TAB actor TAB service TAB id,id,..."; a field
// that is missing is passed as NULL.
inline constexpr char kSeparator = '\0';
inline constexpr size_t kMaxCreations = 8;

struct Inputs {
  std::string_view properties;
  std::string_view cert_sets;
  std::string_view creations = {};
};

inline Inputs split_input(const uint8_t *data, size_t size) {
  std::string_view all(reinterpret_cast<const char *>(data), size);
  size_t cut = all.find(kSeparator);
  if (cut == std::string_view::npos) return {std::string_view(), all};
  Inputs in{all.substr(0, cut), all.substr(cut + 1)};
  size_t second = in.cert_sets.find(kSeparator);
  if (second != std::string_view::npos) {
    in.creations = in.cert_sets.substr(second + 1);
    in.cert_sets = in.cert_sets.substr(0, second);
  }
  return in;
}

inline std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(by, start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Creates, fills and commits the sets that |creations| describes. Returns
// what broke, or an empty string.
inline std::string create_sets(std::string_view creations) {
  if (creations.empty()) return std::string();
  std::vector<std::string> lines = split(creations, '\n');
  if (lines.size() > kMaxCreations) lines.resize(kMaxCreations);
  for (const std::string &line : lines) {
    std::vector<std::string> f = split(line, '\t');
    auto field = [&f](size_t i) { return i < f.size() ? f[i].c_str() : nullptr; };
    cert_set *set = cert_set_init_set(field(0), field(1), field(2), field(3));
    if (set == nullptr) continue;
    if (cert_set_lookup(field(0)) != set) return "a created set is not registered under its name";
    if (f.size() > 4) {
      std::vector<std::string> ids = split(f[4], ',');
      std::vector<char *> list;
      for (std::string &id : ids) list.push_back(id.data());
      list.push_back(nullptr);
      cert_set_insert_cert(set, list.data());
    }
    int status = -1;
    if (cert_set_write(nullptr, set, &status) != 0) return "the commit of a created set failed";
  }
  return std::string();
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
  out.violation = create_sets(in.creations);
  if (!out.violation.empty()) {
    cert_set_destroy();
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
