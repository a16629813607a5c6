#!/usr/bin/env bash
# Installs the dependencies, builds the sanitized test build and runs every test.
# Usage: scripts/test.sh [ctest arguments...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh

build=${VD_TEST_BUILD_DIR:-build-test}
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVD_SANITIZE=ON -DVD_WERROR="$werror"
cmake --build "$build" --parallel "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
# CTest starts one munged for the whole run before the first test and
# stops it after the last (the vd_munge fixture, cmake/VdTest.cmake). Under
# CI a test whose fixture cannot be had fails with the reason; elsewhere it
# is skipped, and the skips are listed at the end so that none goes unseen.
log=ctest-output.log
set +e
# A test's time limit is there to end a hung test, not to measure one:
# on a loaded machine the sanitized build's longest tests take minutes.
ctest --output-on-failure --parallel "$(nproc)" --timeout 1800 "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e
skipped=$(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*\*\*\*Skipped.*$/\1/p' "$log" | sort)
count=$(printf '%s' "$skipped" | grep -c . || true)
echo "Skipped tests: $count"
if [ "$count" -gt 0 ]; then
  # Each with its reason: the line after GoogleTest's "file:line: Skipped".
  awk -v names="$skipped" '
    BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
    /^[0-9]+\/[0-9]+ Testing: / { name = $3; grab = 0; next }
    / Skipped$/ { grab = 1; next }
    grab { if (!(name in reason)) reason[name] = $0; grab = 0 }
    END { for (i = 1; i <= n; i++) print "  " list[i] (list[i] in reason ? ": " reason[list[i]] : "") }
  ' Testing/Temporary/LastTest.log
fi
exit "$rc"
