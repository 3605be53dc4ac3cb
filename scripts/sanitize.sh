#!/usr/bin/env bash
# Builds the whole project under AddressSanitizer and UndefinedBehaviorSanitizer
# (the "asan" preset, build-asan/) and runs the complete test suite in it.
# Any memory error, leak or undefined behaviour aborts the test that met it,
# so the script exits non-zero.
#
#   scripts/sanitize.sh [--ci] [extra ctest arguments, e.g. -R unit]
set -euo pipefail
cd "$(dirname "$0")/.."

[[ "${1:-}" == "--ci" ]] && shift

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# No leak suppressions: GLib's one-time allocations stay reachable, which
# LeakSanitizer does not report.
# GLib hands every block straight to malloc, so the sanitizer sees each one.
export G_SLICE=always-malloc G_DEBUG=gc-friendly

# RR_BUILD_DIR puts the build elsewhere (default build-asan/).
build=${RR_BUILD_DIR:-build-asan}
cmake --preset asan -B "$build" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
