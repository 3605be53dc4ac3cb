#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them all; prints one table of every
# path of the library against its floor, measured in the same run.
#
#   scripts/bench.sh         full run: up to 10,000 sets and 100,000 ids
#   scripts/bench.sh --ci    smoke run: every benchmark once at its smallest
#                            size, quickly; reuses the build/ tree when it is
#                            configured
#
# Settings (environment):
#   BUILD_DIR      build tree (default build-bench; with --ci, build/ when
#                  configured)
#   RR_BENCH_DIR   where the scratch files go (default /dev/shm, else $TMPDIR)
#   RR_BENCH_ARGS  further Google Benchmark options, e.g.
#                  --benchmark_filter=commit --benchmark_repetitions=3
#
# Benchmarks are measurements, not tests: a ratio that misses its goal shows
# as "no" in the table and never changes the exit status. The script fails
# only when a benchmark program crashes or reports that the library gave a
# wrong result.
set -euo pipefail
cd "$(dirname "$0")/.."

ci=0
if [[ ${1:-} == --ci ]]; then ci=1; shift; fi

if [[ -n ${BUILD_DIR:-} ]]; then
  build=$BUILD_DIR
elif (( ci )) && [[ -f build/build.ninja ]]; then
  build=build
else
  build=build-bench
fi

if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DRIRAREDARI_WERROR=ON -DRIRAREDARI_TESTS=OFF >/dev/null
fi
if ! grep -q 'build bin/bench_' "$build/build.ninja"; then
  echo "bench: Google Benchmark (libbenchmark-dev) was not found when $build was configured; no benchmarks built" >&2
  (( ci )) && exit 0
  exit 1
fi
ninja -C "$build" $(sed -n 's|^build \(bin/bench_[a-z_]*\):.*|\1|p' "$build/build.ninja") >/dev/null

mapfile -t programs < <(find "$build/bin" -maxdepth 1 -type f -name 'bench_*' -perm -u+x | sort)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

args=()
if (( ci )); then
  export RR_BENCH_SMOKE=1
  args+=(--benchmark_min_time=0.01)
fi
# shellcheck disable=SC2206
args+=(${RR_BENCH_ARGS:-})

failed=0
for program in "${programs[@]}"; do
  name=$(basename "$program")
  echo "== $name" >&2
  if ! "$program" "${args[@]}" --benchmark_out="$out/$name.csv" \
        --benchmark_out_format=csv >"$out/$name.log" 2>&1; then
    echo "bench: $name failed:" >&2
    tail -n 20 "$out/$name.log" >&2
    failed=1
  fi
done

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
mem=$(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)
echo
glib=$(pkg-config --modversion glib-2.0 2>/dev/null || echo unknown)
scratch=${RR_BENCH_DIR:-$( [[ -w /dev/shm ]] && echo /dev/shm || echo "${TMPDIR:-/tmp}")}
echo "Machine: $(nproc) CPUs, ${cpu:-unknown CPU}, $mem memory, Linux $(uname -r), GLib $glib;" \
     "scratch files in $scratch ($(stat -f -c %T "$scratch" 2>/dev/null || echo unknown)); $(date -u +%Y-%m-%d)"
(( ci )) && echo "Smoke run: the smallest size of each, briefly; not a measurement."
echo

# One row per benchmark run, in the order below. Counters: lib_ns, floor_ns
# (KiB for the peak memory), ratio, goal (0: none), judged (the goal holds at
# this size), warnings.
cat "$out"/*.csv 2>/dev/null | awk -F, '
  function unq(s) { gsub(/"/, "", s); return s }
  function human_ns(v) {
    if (v >= 1e9) return sprintf("%.2f s", v / 1e9)
    if (v >= 1e6) return sprintf("%.2f ms", v / 1e6)
    if (v >= 1e3) return sprintf("%.1f us", v / 1e3)
    return sprintf("%.0f ns", v)
  }
  function human_kb(v) {
    if (v >= 1024) return sprintf("%.1f MiB", v / 1024)
    return sprintf("%d KiB", v)
  }
  function group(v,   s, out) {
    s = sprintf("%d", v); out = ""
    while (length(s) > 3) { out = "," substr(s, length(s) - 2) out; s = substr(s, 1, length(s) - 3) }
    return s out
  }
  BEGIN {
    # key: path | what the size counts | floor
    n = split("start peak_memory commit commit_after_other_writer insert compare delivery_passes commit_change create ca_add_per_set ca_remove_per_set", order, " ")
    path["start"] = "start (cert_set_init)|sets and ids|GKeyFile: both files loaded, every key the loader reads read"
    path["peak_memory"] = "peak memory of a start|sets and ids|peak of the GKeyFile start floor, each in a fresh process"
    path["commit"] = "commit, server, cert_set_write(NULL, NULL)|sets|the same key file built, g_key_file_to_data, g_file_set_contents"
    path["commit_after_other_writer"] = "commit after another writer changed the file|sets|as for the commit; the floor never reads the file, the commit must"
    path["insert"] = "insertion (cert_set_insert_ca)|ids|one hash-set pass: a GHashTable of the ids built, every id looked up once"
    path["compare"] = "comparison (cert_set_cmp_sets)|ids|one hash-set pass"
    path["delivery_passes"] = "delivery passes of a change, server|ids|one hash-set pass"
    path["commit_change"] = "commit of a change, cert_set_write(old, new), server|ids|one hash-set pass (the commit adds a rewrite of a one-set file)"
    path["create"] = "set creation (cert_set_init_set)|sets registered|one walk of the registry, mkdir and chown of the set directory"
    path["ca_add_per_set"] = "cert_set_use_all_ca_certs_add, per changed set|event client sets|one commit, cert_set_write(NULL, NULL), of the same registry"
    path["ca_remove_per_set"] = "cert_set_use_all_ca_certs_remove, per changed set|event client sets|one commit of the same registry"
  }
  /^name,/ {
    for (i = 1; i <= NF; ++i) col[unq($i)] = i
    next
  }
  !("name" in col) || !/^"/ { next }
  {
    split(unq($col["name"]), part, "/")
    key = part[1]; size = part[2]
    if (!(key in path)) { path[key] = key "|items|(unknown)"; order[++n] = key }
    split(path[key], d, "|")
    if (unq($col["error_occurred"]) == "true") {
      row = sprintf("| %s | %s %s | ERROR: %s | | | | |", d[1], group(size), d[2], unq($col["error_message"]))
    } else {
      lib = $col["lib_ns"]; floor = $col["floor_ns"]; ratio = $col["ratio"]
      goal = $col["goal"]; judged = $col["judged"]
      t = (key == "peak_memory") ? human_kb(lib) : human_ns(lib)
      f = (key == "peak_memory") ? human_kb(floor) : human_ns(floor)
      if (goal <= 0) { g = "-"; met = "info" }
      else if (judged == 1) { g = sprintf("<= %gx", goal); met = (ratio <= goal) ? "yes" : "no" }
      else { g = sprintf("<= %gx at the largest size", goal); met = "(growth)" }
      if ($col["warnings"] > 0) met = met ", " $col["warnings"] " warnings"
      row = sprintf("| %s | %s %s | %s | %s | %.2fx | %s | %s |", d[1], group(size), d[2], t, f, ratio, g, met)
    }
    rows[key] = rows[key] row "\n"
  }
  END {
    print "| path | size | time | floor | ratio | goal | met? |"
    print "|---|---|---|---|---|---|---|"
    for (i = 1; i <= n; ++i) printf "%s", rows[order[i]]
    print ""
    print "Floors:"
    for (i = 1; i <= n; ++i) {
      if (!(order[i] in rows)) continue
      split(path[order[i]], d, "|")
      printf "- %s: %s\n", d[1], d[3]
    }
  }
'
grep -h 'ERROR OCCURRED' "$out"/*.log >/dev/null 2>&1 && failed=1
exit $failed
