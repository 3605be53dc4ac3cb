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

mapfile -t programs < <(find "$build/bin" -maxdepth 1 -type f -name 'unit_test_*' -perm -u+x | sort)
if (( ${#programs[@]} == 0 )); then
  echo "valgrind: no unit test programs in $build/bin" >&2
  exit 1
fi

logs=$build/valgrind
rm -rf "$logs" && mkdir -p "$logs"

supp_args=()
for s in /usr/share/glib-2.0/valgrind/glib.supp tests/valgrind/*.supp; do
  [[ -f $s ]] && supp_args+=("--suppressions=$s")
done

export G_SLICE=always-malloc G_DEBUG=gc-friendly
export VG_LOGS=$logs
export VG_ARGS="--tool=memcheck --error-exitcode=97 --leak-check=full
  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect
  --track-origins=yes --num-callers=30 --child-silent-after-fork=yes ${supp_args[*]}"

run_one() {
  local prog=$1 name
  name=$(basename "$prog")
  # shellcheck disable=SC2086
  if valgrind $VG_ARGS --log-file="$VG_LOGS/$name.log" "$prog" \
       >"$VG_LOGS/$name.out" 2>&1; then
    echo "ok      $name"
  else
    echo "FAILED  $name (exit $?)"
    echo "$name" >>"$VG_LOGS/failed"
  fi
}
export -f run_one

printf '%s\n' "${programs[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ {}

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
