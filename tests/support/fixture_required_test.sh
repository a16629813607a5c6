#!/usr/bin/env bash
# An identity test program whose munged cannot start (its binary is not
# there): under CI its tests fail with the reason, elsewhere they are
# skipped with it. Usage: fixture_required_test.sh <identity test program>
set -u
program=$1
missing=/nonexistent/munged
failures=0

# Runs one identity test with the private munged (no run-wide one) made
# impossible; extra arguments set or unset CI. Sets $out and $rc.
run() {
  out=$(env -u VD_TEST_MUNGE_DIR -u MUNGE_SOCKET "$@" VD_TEST_MUNGED=$missing \
    "$program" --gtest_filter=PeerIdentityTest.Tests 2>&1)
  rc=$?
}

expect() {
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

run CI=true
expect "under CI the test fails" test "$rc" -ne 0
expect "under CI the failure gives the reason" grep -q "fixture unavailable: munged is not installed ($missing)" <<<"$out"

for ci in "-u CI" "CI=false" "CI=0"; do
  # shellcheck disable=SC2086 # the word splitting makes env's arguments
  run $ci
  expect "with $ci the test passes as skipped" test "$rc" -eq 0
  expect "with $ci the test is skipped" grep -q '\[  SKIPPED \] PeerIdentityTest.Tests' <<<"$out"
  expect "with $ci the skip gives the reason" grep -q "munged is not installed ($missing)" <<<"$out"
done

[ "$failures" -eq 0 ] && echo "identity tests fail under CI and skip elsewhere without munged"
exit $((failures > 0))
