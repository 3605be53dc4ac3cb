#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the "fuzz" preset, build-fuzz/)
# and gives each a bounded run, all targets at once, starting from the seed
# corpora in tests/fuzz/corpus/. Then replays the seed corpora as tests.
# Exits non-zero when a target crashes, leaks, times out or breaks one of its
# invariants; the input that did it is kept in build-fuzz/fuzz/<target>/.
#
#   scripts/fuzz.sh [--ci] [seconds per target, default 30] [target ...]
#
# Targets: config_load, id_encoding, request_decoder. For a longer run, give
# more seconds (e.g. scripts/fuzz.sh 3600 config_load); the corpus grown by a
# run stays in build-fuzz/fuzz/<target>/corpus and is reused by the next.
# An input that once failed becomes a regression test by copying it into
# tests/fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

[[ "${1:-}" == "--ci" ]] && shift
seconds=30
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
(( ${#targets[@]} )) || targets=(config_load id_encoding request_decoder)

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is needed (apt-get install clang)" >&2
  exit 1
fi

# RR_BUILD_DIR puts the build elsewhere (default build-fuzz/).
build=${RR_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target rr_fuzzers

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

pids=()
for t in "${targets[@]}"; do
  bin=$build/bin/fuzz_$t
  if [[ ! -x $bin ]]; then
    echo "fuzz: no target $t" >&2
    exit 1
  fi
  work=$build/fuzz/$t
  mkdir -p "$work/corpus"
  rm -f "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
        -print_final_stats=1 -artifact_prefix="$work/")
  [[ -f tests/fuzz/$t.dict ]] && args+=(-dict="tests/fuzz/$t.dict")
  "$bin" "${args[@]}" "$work/corpus" "tests/fuzz/corpus/$t" >"$work/log" 2>&1 &
  pids+=($!)
done

failed=0
printf '%-16s %12s %8s %10s %8s  %s\n' target executions seconds exec/s corpus result
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  work=$build/fuzz/$t
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n1)
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/log" | tail -n1)
  units=$(find "$work/corpus" -type f | wc -l)
  rate=-
  [[ -n $runs && -n $secs && $secs -gt 0 ]] && rate=$(( runs / secs ))
  printf '%-16s %12s %8s %10s %8s  %s\n' "$t" "${runs:--}" "${secs:--}" "$rate" "$units" "$result"
done

for t in "${targets[@]}"; do
  work=$build/fuzz/$t
  if compgen -G "$work/crash-*" >/dev/null || compgen -G "$work/leak-*" >/dev/null ||
     compgen -G "$work/timeout-*" >/dev/null || compgen -G "$work/oom-*" >/dev/null ||
     grep -q 'ERROR: libFuzzer\|SUMMARY: \(Address\|UndefinedBehavior\|Leak\)Sanitizer\|invariant broken' "$work/log"; then
    failed=1
    echo "==== $t: end of the log ($work/log) ===="
    tail -n 60 "$work/log"
    ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* 2>/dev/null || true
  fi
done

# The seed corpora (and the regressions kept there) once more, as tests.
ctest --test-dir "$build" -L fuzz --output-on-failure || failed=1

exit "$failed"
