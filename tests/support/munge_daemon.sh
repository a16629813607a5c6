#!/usr/bin/env bash
# The munged shared by one whole test run: CTest runs "start" before the
# first test and "stop" after the last (the vd_munge fixture of
# cmake/VdTest.cmake); the tests find it through VD_TEST_MUNGE_DIR.
#
#   munge_daemon.sh start DIR   fresh key, munged on DIR/munge.socket
#   munge_daemon.sh stop DIR    SIGTERM, SIGKILL when it outlives the wait
#
# When munged cannot be started, "start" writes the reason to
# DIR/unavailable and still succeeds: the tests that need munged then fail
# with that reason under CI and are skipped with it elsewhere, while the
# tests that do not need it run. VD_TEST_MUNGED names another munged binary
# (a missing one shows what the tests do without munged).
set -uo pipefail

action=${1:-}
dir=${2:-}
if [ -z "$dir" ] || { [ "$action" != start ] && [ "$action" != stop ]; }; then
  echo "usage: $0 start|stop DIR" >&2
  exit 2
fi
munged=${VD_TEST_MUNGED:-/usr/sbin/munged}
ready_seconds=${VD_TEST_MUNGE_READY_SECONDS:-60}
stop_seconds=10

# Stops the munged whose pid file is in $dir, if it runs.
stop_munged() {
  local pid
  pid=$(cat "$dir/munged.pid" 2>/dev/null) || return 0
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  local waited=0
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt $((stop_seconds * 10)) ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "munged (pid $pid) outlived SIGTERM by ${stop_seconds} s: SIGKILL" >&2
    kill -KILL "$pid" 2>/dev/null
  fi
  rm -f "$dir/munged.pid"
}

unavailable() {
  echo "$1" >"$dir/unavailable"
  echo "munged for the test run is unavailable: $1"
  exit 0
}

if [ "$action" = stop ]; then
  stop_munged
  echo "munged for the test run stopped"
  exit 0
fi

stop_munged  # one left by an interrupted run
rm -rf "$dir"
# munged wants its socket directory searchable by all (the test users make
# credentials too) and writable by its owner only.
if ! mkdir -m 0755 "$dir"; then
  echo "cannot make $dir" >&2
  exit 1
fi
[ -x "$munged" ] || unavailable "munged is not installed ($munged)"
if ! head -c 1024 /dev/urandom >"$dir/munge.key" || ! chmod 0400 "$dir/munge.key"; then
  unavailable "cannot write the key $dir/munge.key"
fi

# munged forks into the background once it is ready to serve; the origin
# is given so that it never asks the machine's resolver for this host.
if ! "$munged" --socket="$dir/munge.socket" --key-file="$dir/munge.key" --pid-file="$dir/munged.pid" \
  --log-file="$dir/munged.log" --seed-file="$dir/munged.seed" --origin=127.0.0.1 --num-threads=8 \
  </dev/null >"$dir/munged.out" 2>&1; then
  unavailable "munged did not start: $(cat "$dir/munged.out" "$dir/munged.log" 2>/dev/null)"
fi

# Ready once a credential made on its socket decodes there.
deadline=$((SECONDS + ready_seconds))
until munge -n -S "$dir/munge.socket" 2>/dev/null | unmunge -S "$dir/munge.socket" >/dev/null 2>&1; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    stop_munged
    unavailable "munged did not answer within ${ready_seconds} s: $(cat "$dir/munged.log" 2>/dev/null)"
  fi
  sleep 0.1
done

# A run that ends without the "stop" step (ctest killed) must not leave
# munged behind: a watcher outside the test's process group stops it once
# ctest, this script's parent, is gone. It stops only the munged of its own
# run: the next run in this build tree may have started its own in the same
# folder within the watcher's second of sleep, and that one is not its to
# stop (stopping it failed that run's tests with "Cannot reach the munge
# daemon").
ctest_pid=$PPID
munged_pid=$(cat "$dir/munged.pid")
setsid bash -c '
  while kill -0 '"$ctest_pid"' 2>/dev/null; do sleep 1; done
  pid=$(cat "$1/munged.pid" 2>/dev/null) || exit 0
  [ "$pid" = '"$munged_pid"' ] || exit 0
  kill -TERM "$pid" 2>/dev/null || exit 0
  for _ in $(seq '"$((stop_seconds * 10))"'); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
  exit 0
' watcher "$dir" </dev/null >/dev/null 2>&1 &
echo "munged for the test run is ready on $dir/munge.socket (pid $(cat "$dir/munged.pid"))"
