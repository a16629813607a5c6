#!/usr/bin/env bash
# The run-wide munged's watcher stops only its own run's munged. Run A
# starts and stops its munged; run B starts its own in the same folder; only
# then does run A's parent end, so that A's watcher, waking up, finds B's
# munged named in the folder. Once A's watcher has ended, B's munged must
# still serve. Usage: munge_watcher_test.sh <munge_daemon.sh>
set -u
script=$1
munged=${VD_TEST_MUNGED:-/usr/sbin/munged}
if [ ! -x "$munged" ]; then
  echo "munged is not installed ($munged)"
  if [ -n "${CI:-}" ] && [ "$CI" != false ] && [ "$CI" != 0 ]; then exit 1; fi
  exit 0
fi
dir=$(mktemp -d /tmp/vd-munge-watcher.XXXXXX)
sync=$(mktemp -d /tmp/vd-munge-watcher-sync.XXXXXX)
rmdir "$dir"

# Waits (bounded) until file $1 exists.
await() {
  for _ in $(seq 300); do [ -e "$1" ] && return 0; sleep 0.1; done
  echo "waited 30 s for $1"
  return 1
}
# The watchers of the folder now running: their argument vectors end in
# "watcher" and the folder.
watchers() { grep -l -s -a -P "watcher\\x00\\Q$dir\\E\\x00" /proc/[0-9]*/cmdline | wc -l; }

# Run A's parent: start, stop, then stay until run B's munged is up.
(
  bash "$script" start "$dir" >/dev/null && bash "$script" stop "$dir" >/dev/null
  touch "$sync/a-stopped"
  await "$sync/b-started"
) &
a_parent=$!

rc=0
if await "$sync/a-stopped" && bash "$script" start "$dir" >/dev/null; then
  pid=$(cat "$dir/munged.pid")
  touch "$sync/b-started"
  wait "$a_parent"
  # A's watcher wakes within its second of sleep, finds its run gone, acts
  # and ends; B's own watcher stays.
  for _ in $(seq 100); do [ "$(watchers)" -le 1 ] && break; sleep 0.1; done
  if [ "$(watchers)" -gt 1 ]; then
    echo "run A's watcher did not end within 10 s"
    rc=1
  elif ! kill -0 "$pid" 2>/dev/null; then
    echo "run B's munged (pid $pid) was stopped by run A's watcher"
    rc=1
  elif ! munge -n -S "$dir/munge.socket" | unmunge -S "$dir/munge.socket" >/dev/null 2>&1; then
    echo "run B's munged does not answer"
    rc=1
  fi
  bash "$script" stop "$dir" >/dev/null
else
  echo "run B's munged did not start"
  rc=1
fi
wait 2>/dev/null
rm -rf "$dir" "$sync"
[ "$rc" -eq 0 ] && echo "a run's watcher leaves the next run's munged alone"
exit "$rc"
