#!/usr/bin/env bash
# Installs the dependencies, builds the programs and runs a whole cluster
# on this machine: one machine "node1" at 127.0.0.11 with its master,
# central manager, queue daemon and machine daemon. It submits a job as
# an ordinary user and shows its road: the submission, the queue, the
# job's output, its history record and its mail. The cluster is left
# running; run again, the script stops it and does everything again.
#
# Run it as an ordinary user with sudo rights (the job then runs as that
# user) or as root (the job runs as a user "vddemo" it creates). It builds
# as the invoking user and takes root for the users, munge, the run
# folder and vdctl.
#
# Settings (environment):
#   VD_RUN_DIR       the run folder (default /var/tmp/vandl-cluster)
#   VD_BUILD_DIR     the release build (default build-release)
#   VD_SKIP_BUILD=1  use VD_BUILD_DIR as it is: no installation, no build
#   VD_NODE_ADDRESS  node1's loopback address (default 127.0.0.11)
#   MUNGE_SOCKET     a munged to use instead of the system's
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

say() { printf '\n== %s\n' "$*"; }
fail() {
  echo "run-cluster.sh: $*" >&2
  exit 1
}

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1 && sudo -v; then
  SUDO=(sudo)
else
  fail "needs root or sudo: it installs packages, creates users and starts the daemons as root"
fi

build=${VD_BUILD_DIR:-build-release}
case $build in /*) ;; *) build=$top/$build ;; esac
if [ "${VD_SKIP_BUILD:-}" != 1 ]; then
  bash scripts/install-deps.sh || fail "cannot install the packages (scripts/install-deps.sh failed)"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVD_BUILD_TESTS=OFF
  cmake --build "$build" --parallel "$(nproc)"
fi
for p in Vandl_master Vandl_negotiator Vandl_schedd Vandl_startd Vandl_starter vdcheckpriv vduserproxy vdctl vdsubmit vdq; do
  [ -x "$build/bin/$p" ] || fail "$build/bin/$p is missing: build first"
done
for p in cluster_ready history_print; do
  [ -x "$build/tests/e2e/$p" ] || fail "$build/tests/e2e/$p is missing: build first"
done

run=${VD_RUN_DIR:-/var/tmp/vandl-cluster}
address=${VD_NODE_ADDRESS:-127.0.0.11}
config=$run/etc/Vandl_config
as_root() { "${SUDO[@]}" "$@"; }
vd_env=(env "VANDL_CONFIG=$config" "VANDL_HOSTNAME=node1" "PATH=$run/bin:/usr/sbin:/usr/bin:/sbin:/bin")

# The processes of the cluster in $run: each whose environment names its
# configuration, and their descendants.
cluster_pids() {
  as_root bash -c '
    want="VANDL_CONFIG=$1"
    mine=()
    for d in /proc/[0-9]*; do
      { tr "\0" "\n" <"$d/environ"; } 2>/dev/null | grep -qxF "$want" && mine+=("${d#/proc/}")
    done
    [ ${#mine[@]} -eq 0 ] && exit 0
    ps -e -o pid=,ppid= | awk -v roots="${mine[*]}" "
      BEGIN { n = split(roots, r, \" \"); for (i = 1; i <= n; i++) keep[r[i]] = 1 }
      { parent[\$1] = \$2 }
      END { do { grew = 0; for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; grew = 1 } } while (grew)
            for (p in keep) print p }"
  ' cluster_pids "$1"
}

# 1. A cluster left by an earlier run is stopped first.
if [ -f "$config" ]; then
  say "Stopping the cluster of an earlier run"
  stop_env=("${vd_env[@]}")
  if [ -S "$run/munge/munge.socket" ]; then
    stop_env+=("MUNGE_SOCKET=$run/munge/munge.socket")
  elif [ -n "${MUNGE_SOCKET:-}" ]; then
    stop_env+=("MUNGE_SOCKET=$MUNGE_SOCKET")
  fi
  as_root "${stop_env[@]}" "$run/bin/vdctl" stop || true
  for _ in $(seq 300); do
    [ -z "$(cluster_pids "$config")" ] && break
    sleep 0.1
  done
  left=$(cluster_pids "$config")
  if [ -n "$left" ]; then
    echo "signal 9 to what is left: $left"
    # shellcheck disable=SC2086
    as_root kill -9 $left 2>/dev/null || true
  fi
  if [ -f "$run/munge/munged.pid" ]; then
    as_root kill "$(cat "$run/munge/munged.pid")" 2>/dev/null || true
  fi
fi

# 2. Users: the administrative account and the job user.
if ! id vandl >/dev/null 2>&1; then
  as_root useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin vandl ||
    fail "cannot create the user vandl"
fi
job_user=${SUDO_USER:-}
if [ "$(id -u)" -ne 0 ]; then job_user=$(id -un); fi
if [ -z "$job_user" ] || [ "$job_user" = root ]; then
  job_user=vddemo
  if ! id vddemo >/dev/null 2>&1; then
    as_root useradd --create-home --shell /bin/sh vddemo || fail "cannot create the user vddemo"
  fi
fi
job_group=$(id -gn "$job_user")

# 3. The run folder, outside the checkout so that every user reaches it.
say "Preparing $run"
as_root rm -rf "$run"
as_root mkdir -p "$run"/{bin,etc,log,spool,execute,comm,mail,job}
as_root chmod 0755 "$run" "$run"/{bin,etc,log}
programs=("$build"/bin/* "$build/tests/e2e/cluster_ready" "$build/tests/e2e/history_print")
# A sanitized build links the core library shared: its programs find it
# beside them ($ORIGIN), so it comes along.
[ -e "$build/vdapi/libvdapi.so" ] && programs+=("$build/vdapi/libvdapi.so")
as_root cp -l "${programs[@]}" "$run/bin/" 2>/dev/null || as_root cp "${programs[@]}" "$run/bin/"
as_root cp scripts/capture-mail.sh "$run/bin/capture-mail"
as_root chmod 0755 "$run"/bin/*
as_root chown vandl:vandl "$run/spool" "$run/mail"
as_root chmod 0755 "$run/spool" "$run/mail"
as_root chmod 1777 "$run/execute" "$run/comm"
as_root chown "$job_user:$job_group" "$run/job"

# 4. Munge: the given or the system's munged when a credential made there
# decodes, else a private one with its own key in the run folder. Every
# program finds a munged other than the system's by MUNGE_SOCKET.
socket=
if [ -n "${MUNGE_SOCKET:-}" ] && munge -n -S "$MUNGE_SOCKET" 2>/dev/null | unmunge -S "$MUNGE_SOCKET" >/dev/null 2>&1; then
  socket=$MUNGE_SOCKET
elif munge -n 2>/dev/null | unmunge >/dev/null 2>&1; then
  :
else
  say "Starting a private munged"
  as_root mkdir -m 0755 "$run/munge"
  as_root bash -c "head -c 1024 /dev/urandom >'$run/munge/munge.key' && chmod 0400 '$run/munge/munge.key'"
  as_root /usr/sbin/munged --socket="$run/munge/munge.socket" --key-file="$run/munge/munge.key" \
    --pid-file="$run/munge/munged.pid" --log-file="$run/munge/munged.log" --seed-file="$run/munge/munged.seed" \
    --origin="$address" </dev/null || fail "munged did not start: $(as_root cat "$run/munge/munged.log" 2>/dev/null)"
  for _ in $(seq 100); do
    munge -n -S "$run/munge/munge.socket" 2>/dev/null | unmunge -S "$run/munge/munge.socket" >/dev/null 2>&1 && break
    sleep 0.1
  done
  socket=$run/munge/munge.socket
fi
if [ -n "$socket" ]; then vd_env+=("MUNGE_SOCKET=$socket"); fi

# 5. The configuration of one machine, node1.
as_root tee "$run/etc/hosts" >/dev/null <<EOF
$address node1
EOF
as_root tee "$config" >/dev/null <<EOF
# One machine on this host, written by scripts/run-cluster.sh.
HOSTNAME = node1
HOSTS_FILE = $run/etc/hosts
ADMIN_FILE = $run/etc/Vandl_admin
CENTRAL_MANAGER_LIST = node1
MACHINE_LIST = node1
BIN = $run/bin
MASTER = $run/bin/Vandl_master
NEGOTIATOR = $run/bin/Vandl_negotiator
SCHEDD = $run/bin/Vandl_schedd
STARTD = $run/bin/Vandl_startd
STARTER = $run/bin/Vandl_starter
LOG = $run/log
SPOOL = $run/spool
EXECUTE = $run/execute
COMM = $run/comm
HISTORY = $run/spool/history
MASTER_LOG = $run/log/MasterLog
NEGOTIATOR_LOG = $run/log/NegotiatorLog
SCHEDD_LOG = $run/log/ScheddLog
STARTD_LOG = $run/log/StartdLog
STARTER_LOG = $run/log/StarterLog
CLASS = small(8)
MAX_STARTERS = 8
ACCT = A_ON
VANDL_USERID = vandl
VANDL_ADMIN = root
MAIL = $run/bin/capture-mail
NEGOTIATOR_INTERVAL = 5
EOF
as_root tee "$run/etc/Vandl_admin" >/dev/null <<EOF
node1: type = machine
    schedd_host = true
small: type = class
EOF

# The logs' ends when a step fails.
show_logs() {
  for f in "$run"/log/*Log*; do
    [ -f "$f" ] || continue
    echo "----- $f (its end)"
    as_root tail -n 40 "$f"
  done
}
trap 'rc=$?; if [ $rc -ne 0 ]; then show_logs >&2; echo "run-cluster.sh: failed (status $rc)" >&2; fi' EXIT

# 6. The cluster starts.
say "Starting the cluster: vdctl start"
as_root "${vd_env[@]}" "$run/bin/vdctl" start
"${vd_env[@]}" "$run/bin/cluster_ready" -w 120

# 7. A job submitted and run as the job user.
as_user() {
  if [ "$(id -un)" = "$job_user" ]; then
    (cd "$run/job" && "${vd_env[@]}" "$@")
  else
    as_root runuser -u "$job_user" -- bash -c 'cd "$1" && shift && exec "$@"' as_user "$run/job" "${vd_env[@]}" "$@"
  fi
}
as_user tee "$run/job/demo.cmd" >/dev/null <<'EOF'
#!/bin/sh
# @ job_name = demo
# @ class = small
# @ output = demo.out
# @ error = demo.err
# @ notification = complete
# @ queue
echo "step $VANDL_STEP_ID runs on ${VANDL_PROCESSOR_LIST% } as $(id -un)"
sleep 2
EOF
say "Submitting a job as $job_user: vdsubmit demo.cmd"
submitted=$(as_user vdsubmit demo.cmd)
echo "$submitted"
job=$(printf '%s\n' "$submitted" | sed -n 's/.*The job "\([^"]*\)" has been submitted.*/\1/p')
[ -n "$job" ] || fail "vdsubmit named no job"
step=$job.0

wait_for() { # seconds description command...
  local seconds=$1 what=$2
  shift 2
  for _ in $(seq $((seconds * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "waited $seconds s for $what"
}
# history_print reads the step's machines back by name through the
# cluster's configuration.
history() { as_root "${vd_env[@]}" "$run/bin/history_print" "$run/spool/history"; }
in_history() { history | grep -q "^job $job "; }

say "The queue: vdq"
# The central manager learns of the job just after the submission.
shown=
for _ in $(seq 600); do
  shown=$(as_user vdq 2>&1 || true)
  grep -q "^$step " <<<"$shown" && break
  shown=
  sleep 0.1
done
[ -n "$shown" ] || fail "waited 60 s for vdq to list $step"
echo "$shown"
wait_for 180 "$job to leave the queue with its history record" in_history

say "The job's output: $run/job/demo.out"
wait_for 10 "the output file" test -s "$run/job/demo.out"
cat "$run/job/demo.out"
say "Its history record: history_print $run/spool/history"
record=$(history | awk -v job="$job" '$1 == "job" { show = ($2 == job) } show')
echo "$record"
say "Its mail: $run/mail/$job_user"
wait_for 30 "the mail to $job_user" grep -q "$job" "$run/mail/$job_user"
as_root cat "$run/mail/$job_user"

# 8. The road is proved, not only shown.
grep -q "^  step $step Completed code 0 machines node1 " <<<"$record" ||
  fail "the history record shows no step completed with code 0 on node1"
grep -q "$step" "$run/job/demo.out" && grep -q "node1" "$run/job/demo.out" ||
  fail "the output names not the step and node1"
[ "$(stat -c %U "$run/job/demo.out")" = "$job_user" ] || fail "the output file is not $job_user's"

say "The cluster runs. To use it:"
echo "  export VANDL_CONFIG=$config PATH=$run/bin:\$PATH${socket:+ MUNGE_SOCKET=$socket}"
echo "To stop it:"
echo "  ${SUDO[*]}${SUDO[*]:+ }env VANDL_CONFIG=$config${socket:+ MUNGE_SOCKET=$socket} $run/bin/vdctl stop"
