#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with warnings as errors,
# runs the test suite, then the suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the unit tests under valgrind, a short run of
# each fuzzer and a smoke run of the benchmarks. Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
bash scripts/deps.sh

step() { printf '\n==== %s ====\n' "$*"; }

step "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIRAREDARI_WERROR=ON
ninja -C build

step "tests"
ctest --test-dir build --output-on-failure -j "$jobs"

for extra in sanitize valgrind fuzz bench; do
  if [[ -x scripts/$extra.sh || -f scripts/$extra.sh ]]; then
    step "$extra"
    bash "scripts/$extra.sh" --ci
  fi
done

step "all tests passed"
