#!/usr/bin/env bash
# Runs every unit test program under valgrind memcheck, several at once, with
# GLib's suppressions. A memory error or a definite or indirect leak in any of
# them makes the script exit non-zero; the log of each failing program is
# printed.
#
#   scripts/valgrind.sh [--ci] [build dir, default build/]
set -euo pipefail
cd "$(dirname "$0")/.."

[[ "${1:-}" == "--ci" ]] && shift
build=${1:-build}

if [[ ! -f $build/build.ninja ]]; then
  if [[ $build != build ]]; then
    echo "valgrind: $build is not a configured build directory" >&2
    exit 1
  fi
  cmake --preset default >/dev/null
fi
ninja -C "$build" >/dev/null

# Every test labelled "unit", as ctest would run it: "directory<TAB>program
# and arguments".
mapfile -t programs < <(ctest --test-dir "$build" -N -V -L unit 2>/dev/null | awk '
  match($0, /^[0-9]+: Test command: /) { n = $1; cmd[n] = substr($0, RLENGTH + 1) }
  match($0, /^[0-9]+: Working Directory: /) { dir[$1] = substr($0, RLENGTH + 1) }
  END { for (n in cmd) printf "%s\t%s\n", (n in dir ? dir[n] : "."), cmd[n] }' | sort -t$'\t' -k2)
if (( ${#programs[@]} == 0 )); then
  echo "valgrind: no unit tests in $build" >&2
  exit 1
fi

logs=$(realpath "$build")/valgrind
rm -rf "$logs" && mkdir -p "$logs"

supp_args=()
for s in /usr/share/glib-2.0/valgrind/glib.supp tests/valgrind/*.supp; do
  [[ -f $s ]] && supp_args+=("--suppressions=$(realpath "$s")")
done

export G_SLICE=always-malloc G_DEBUG=gc-friendly
export VG_LOGS=$logs
export VG_ARGS="--tool=memcheck --error-exitcode=97 --leak-check=full
  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect
  --track-origins=yes --num-callers=30 --child-silent-after-fork=yes ${supp_args[*]}"

run_one() {
  local dir=${1%%$'\t'*} command=${1#*$'\t'} name
  name=$(basename "${command%% *}")
  # shellcheck disable=SC2086
  if (cd "$dir" && valgrind $VG_ARGS --log-file="$VG_LOGS/$name.log" $command) \
       >"$VG_LOGS/$name.out" 2>&1; then
    echo "ok      $name"
  else
    echo "FAILED  $name (exit $?)"
    echo "$name" >>"$VG_LOGS/failed"
  fi
}
export -f run_one

printf '%s\n' "${programs[@]}" | xargs -d '\n' -n 1 -P "$(nproc)" bash -c 'run_one "$1"' _

if [[ -s $logs/failed ]]; then
  while read -r name; do
    echo "==== $name: valgrind log ===="
    cat "$logs/$name.log"
    echo "==== $name: output (tail) ===="
    tail -n 40 "$logs/$name.out"
  done <"$logs/failed"
  echo "valgrind: $(wc -l <"$logs/failed") of ${#programs[@]} unit test programs failed" >&2
  exit 1
fi
echo "valgrind: ${#programs[@]} unit test programs clean"
