#!/usr/bin/env bash
# CI stage: the shared storage fails under the instances (docs/cluster.md,
# "When the storage fails"), on GlusterFS and on MooseFS as deploy/ sets them
# up, through the real upload-client and upload-serverd instances, each file
# checked by SHA-256 through a mount of its own:
#
# GlusterFS (deploy/cluster/cluster.sh, bricks on loop-mounted XFS images,
# performance.flush-behind off):
#   1. replica 3: a brick killed (SIGKILL) under four uploads, each on one of
#      the three instances: all four acknowledged and whole; the brick
#      started again (volume start force, once glusterd has let go of the
#      killed one), the volume healed, and every brick's copy of every file
#      identical to what was sent;
#   2. two of the three bricks killed under an upload: the upload ends
#      unacknowledged, a new one is refused, every instance still runs and
#      answers, and says so in an error that names the error number; the
#      bricks back and healed, the upload continues from the length on storage
#      and a new one goes through; every copy identical again;
#   3. replica 3 arbiter 1: as 1, a data brick killed; the data bricks'
#      copies identical, the arbiter's empty.
# MooseFS (deploy/moosefs/moosefs.sh, goal 3, changes synced on the master,
# chunks synced before close):
#   4. an upload cut on one instance (the client killed) continues on another
#      from the length on storage;
#   5. two clients upload one name through two instances at once: one writes
#      it, the other is refused as in use;
#   6. a chunkserver killed under two uploads: both acknowledged and whole;
#   7. the chunkserver started again: every chunk of every file back at three
#      valid copies with one checksum;
#   8. the master's machine lost (the master killed, its folder never used
#      again): a master started from the metalogger's copy on its address
#      has every file whole, the instances still run, and an upload goes
#      through.
#
# Everything runs in a sandbox of its own (deploy/cluster/sandbox.sh: network,
# mount, UTS and PID namespaces), so that its glusterd never meets one of the
# host, MooseFS has addresses outside 127.0.0.0/8, and nothing it started
# outlives it: its processes die with the sandbox, its mounts go with it, and
# the loop devices of the bricks' images are checked free afterwards, also
# when a check fails. Skipped, with a message, where FUSE is not available.
#
# STORAGE_FAULT_SELFTEST shows that the checks bite, and makes the stage fail:
#   damage-copy  a byte of one brick's copy is changed before the comparison;
#   no-restart   the killed brick (or chunkserver) is never started again.
# STORAGE_SCENARIOS: "glusterfs moosefs" (default), or one of them;
# STORAGE_KEEP=1 keeps the folder of files and logs.
set -euo pipefail
cd "$(dirname "$0")/.."

: "${STORAGE_FAULT_SELFTEST:=}"
: "${STORAGE_SCENARIOS:=glusterfs moosefs}"
case "$STORAGE_FAULT_SELFTEST" in
  "" | damage-copy | no-restart) ;;
  *) echo "ci-storage: STORAGE_FAULT_SELFTEST is damage-copy, no-restart or empty" >&2; exit 2 ;;
esac
export STORAGE_FAULT_SELFTEST STORAGE_SCENARIOS

# shellcheck source=../deploy/cluster/sandbox.sh
source deploy/cluster/sandbox.sh
build=build/rel-cluster
mib=$((1024 * 1024))

if [ "${1:-}" != --inside ]; then
  if [ ! -c /dev/fuse ]; then modprobe fuse 2>/dev/null || true; fi
  if [ ! -c /dev/fuse ] || ! grep -qw fuse /proc/filesystems; then
    echo "ci-storage: skipped: FUSE is not available on this machine (no /dev/fuse)"
    exit 0
  fi
  if [ "$(id -u)" -ne 0 ]; then exec sudo --preserve-env "$0" "$@"; fi
  scripts/deps.sh haproxy glusterfs-server glusterfs-client fuse3 xfsprogs iproute2 \
    moosefs-master moosefs-chunkserver moosefs-metalogger moosefs-client
  scripts/build.sh cluster upload-serverd upload-client

  work=$(mktemp -d /tmp/upload-storage.XXXXXX)
  finish() {
    local status=$? image loop
    set +e
    # The sandbox is gone: its loop devices must be free, and the host's
    # glusterd never heard of its volumes.
    for image in "$work"/*/images/*.img; do
      [ -e "$image" ] || continue
      for loop in $(losetup -n -O NAME -j "$image"); do
        echo "ci-storage: FAILED: $loop is still attached to $image: detached" >&2
        losetup -d "$loop"
        status=1
      done
    done
    if grep -qF "$work/" /proc/mounts; then
      echo "ci-storage: FAILED: mounts are left on the host: $(grep -F "$work/" /proc/mounts)" >&2
      status=1
    fi
    local volume
    for volume in $(cat "$work/volumes" 2>/dev/null); do
      if [ -e "/var/lib/glusterd/vols/$volume" ]; then
        echo "ci-storage: FAILED: the host's glusterd holds the volume $volume" >&2
        status=1
      fi
    done
    if [ -n "${STORAGE_KEEP:-}" ]; then echo "ci-storage: kept $work" >&2; else rm -rf "$work"; fi
    [ "$status" -ne 0 ] || echo "ci-storage: the sandbox left no process, mount, loop device or volume"
    exit "$status"
  }
  trap finish EXIT
  trap 'exit 130' INT TERM
  sandbox_run "$0" --inside "$work"
  exit 0
fi

# In the sandbox, as its first process: whatever this shell leaves running
# ends with it.
work=$2
sandbox_setup 10.38.0.1 10.38.0.11 10.38.0.12 10.38.0.13
export UPLOAD_SERVERD=$PWD/$build/upload-serverd
export CLUSTER_PROXY_PROTOCOL=0 CLUSTER_TLS=0 CLUSTER_TRANSFER_LOG=1
# Each instance's /healthz, on ports of the sandbox's own network.
export CLUSTER_METRICS_BASE=9440
# shellcheck source=../deploy/moosefs/moosefs.sh
source deploy/moosefs/moosefs.sh
client=$PWD/$build/client/upload-client
folder='D:\storage\'
passed=0
upload_pids=""
setup=""        # the cluster up now
setup_down=""   # and how it comes down

finish_inside() {
  local status=$?
  set +e
  if [ "$status" -ne 0 ] && [ -n "$setup" ]; then
    echo "ci-storage: failed; the logs' last lines:" >&2
    local log
    for log in "$setup"/node*/stderr.log "$setup"/moosefs/*.log "$work"/out/*.out; do
      [ -s "$log" ] && { echo "== $log" >&2; tail -n 8 "$log" >&2; }
    done
  fi
  local pid
  for pid in $upload_pids; do
    cluster_is "$pid" upload-client && kill -KILL "$pid"
    wait "$pid" 2>/dev/null
  done
  [ -z "$setup" ] || "$setup_down" "$setup"
  exit "$status"
}
trap finish_inside EXIT
trap 'exit 130' INT TERM

fail() {
  echo "ci-storage: FAILED: $*" >&2
  exit 1
}
pass() {
  passed=$((passed + 1))
  echo "ci-storage: ok: $*"
}
sha() { sha256sum <"$1" | cut -d' ' -f1; }
size() { stat -c %s "$1" 2>/dev/null || echo 0; }
holds() { [ "$(size "$1")" -ge "$2" ]; }
node_port() { eval echo "\$CLUSTER_NODE${1}_PORT"; }
node_pid() { eval echo "\$CLUSTER_NODE${1}_PID"; }
# A file of the folder, as the check mount sees it.
stored() { echo "$setup/mnt/check/uploads/D/storage/$1"; }

# An upload through instance $2 in the background, its output in
# $work/out/$1.out, its pid in upload_pid.
start_upload() {
  local out=$1 node=$2
  shift 2
  "$client" --host 127.0.0.1 --port "$(node_port "$node")" --dir "$folder" "$@" \
    >"$work/out/$out.out" 2>&1 &
  upload_pid=$!
  upload_pids+=" $upload_pid"
}
# The same in the foreground, bounded in time.
upload() {
  local out=$1 node=$2
  shift 2
  timeout 300 "$client" --host 127.0.0.1 --port "$(node_port "$node")" --dir "$folder" "$@" \
    >"$work/out/$out.out" 2>&1
}
# Waits for the upload $1 (a pid) to end, at most $2 seconds; its status.
finished() {
  timeout "$2" tail --pid="$1" -f /dev/null || fail "an upload did not end within $2 s"
  local status=0
  wait "$1" || status=$?
  return "$status"
}
wait_length() {
  cluster_wait "${3:-60}" holds "$1" "$2" || fail "$1 did not reach $2 bytes within ${3:-60} s"
}
wait_unlocked() {
  cluster_wait 30 flock -n -x "$1" true || fail "$1 is still locked 30 s after its upload ended"
}
# Checks that every file $2... (names in the folder) is what $work/files
# holds, through the check mount; $1 says when.
check_files() {
  local when=$1 name
  shift
  for name in "$@"; do
    [ "$(sha "$(stored "$name")")" = "$(sha "$work/files/$name")" ] ||
      fail "$when: $name on storage differs from what was sent"
  done
}
# The instances all run and answer HAProxy's health checks (cmdPing).
# Instance $1's /healthz status code (000: no answer).
health() {
  curl -s -o /dev/null -m 5 -w '%{http_code}' "http://127.0.0.1:$((CLUSTER_METRICS_BASE + $1))/healthz" || true
}
# Waits up to $2 seconds for every instance's /healthz to answer $1.
health_all_is() {
  local want=$1 n
  for ((i = 0; i < $2 * 2; i++)); do
    local all=1
    for n in 1 2 3; do [ "$(health "$n")" = "$want" ] || all=0; done
    [ "$all" = 1 ] && return 0
    sleep 0.5
  done
  return 1
}
instances_up() {
  local n
  for n in 1 2 3; do cluster_is "$(node_pid "$n")" upload-serverd || return 1; done
  cluster_all_up
}

mkdir -p "$work/files" "$work/out"
for name in g1.bin g2.bin g3.bin g4.bin; do head -c $((160 * mib)) /dev/urandom >"$work/files/$name"; done
head -c $((192 * mib)) /dev/urandom >"$work/files/cut.bin"
head -c $((8 * mib)) /dev/urandom >"$work/files/after.bin"

# --- GlusterFS ---------------------------------------------------------------

brick() { eval echo "\$CLUSTER_BRICK$1"; }
gluster_cli() { timeout 60 gluster --mode=script "$@"; }
# The process of brick $1, from the pid files glusterd keeps.
brick_pid() {
  local file pid
  for file in /run/gluster/vols/"$CLUSTER_VOLUME"/*.pid; do
    pid=$(cat "$file" 2>/dev/null) || continue
    tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -qF -- "--brick-name $(brick "$1") " &&
      { echo "$pid"; return 0; }
  done
  return 1
}
brick_online() {
  gluster_cli volume status "$CLUSTER_VOLUME" "$(hostname):$(brick "$1")" detail 2>/dev/null |
    grep -Eq '^Online +: Y'
}
kill_brick() {
  local pid
  pid=$(brick_pid "$1") || fail "no process for brick $1"
  kill -KILL "$pid"
  cluster_wait 10 bash -c "! kill -0 $pid 2>/dev/null || grep -q '^State:.*Z' /proc/$pid/status" ||
    fail "brick $1 ($pid) did not die"
}
# glusterd takes a killed brick's process, while it is not yet reaped, for
# one that runs ("already running"), for about 2 s: start force is tried
# again until every brick is online.
start_bricks() {
  local deadline=$((SECONDS + 60)) n all
  while :; do
    all=1
    for n in 1 2 3; do brick_online "$n" || all=0; done
    [ "$all" = 1 ] && return 0
    ((SECONDS < deadline)) || fail "the bricks were not all online 60 s after volume start force"
    gluster_cli volume start "$CLUSTER_VOLUME" force >/dev/null 2>&1 || true
    sleep 1
  done
}
healed() {
  [ "$(gluster_cli volume heal "$CLUSTER_VOLUME" info 2>/dev/null | grep -c '^Number of entries: 0$')" -eq 3 ]
}
wait_healed() {
  gluster_cli volume heal "$CLUSTER_VOLUME" >/dev/null 2>&1 || true
  cluster_wait 120 healed ||
    fail "the volume was not healed within 120 s: $(gluster_cli volume heal "$CLUSTER_VOLUME" info 2>&1 |
      grep -E '^(Brick|Status|Number)' | paste -sd' ')"
}
# Every brick's own copy of each file $@: the bytes sent, or, on an
# arbiter brick (CLUSTER_ARBITER=1, the third), an empty file.
compare_copies() {
  local n name copy
  for n in 1 2 3; do
    for name in "$@"; do
      copy=$(brick "$n")/uploads/D/storage/$name
      [ -f "$copy" ] || fail "brick $n has no copy of $name"
      if [ "$CLUSTER_ARBITER" = 1 ] && [ "$n" = 3 ]; then
        [ "$(size "$copy")" -eq 0 ] || fail "the arbiter's copy of $name holds $(size "$copy") bytes"
      else
        [ "$(sha "$copy")" = "$(sha "$work/files/$name")" ] ||
          fail "brick $n's copy of $name ($(size "$copy") bytes) differs from what was sent"
      fi
    done
  done
}
damage_for_selftest() {
  [ "$STORAGE_FAULT_SELFTEST" = damage-copy ] || return 0
  local copy
  copy=$(brick 1)/uploads/D/storage/$1
  echo "ci-storage: self-test: one byte of brick 1's copy of $1 changed by hand" >&2
  printf '\x5a' | dd of="$copy" bs=1 seek=4096 conv=notrunc status=none
  if [ "$(dd if="$copy" bs=1 skip=4096 count=1 status=none | od -An -tx1 | tr -d ' ')" = 5a ] &&
    [ "$(dd if="$work/files/$1" bs=1 skip=4096 count=1 status=none | od -An -tx1 | tr -d ' ')" = 5a ]; then
    printf '\xa5' | dd of="$copy" bs=1 seek=4096 conv=notrunc status=none
  fi
}

# A brick killed under four uploads on the three instances; $1 the brick.
brick_killed_under_uploads() {
  local victim=$1 label=$2 pids=() i=0 name
  for name in g1.bin g2.bin g3.bin g4.bin; do
    start_upload "${label// /-}-$name" $((i % 3 + 1)) "$work/files/$name"
    pids+=("$upload_pid")
    i=$((i + 1))
  done
  for name in g1.bin g2.bin g3.bin g4.bin; do wait_length "$(stored "$name")" $((16 * mib)); done
  kill_brick "$victim"
  i=0
  for name in g1.bin g2.bin g3.bin g4.bin; do
    finished "${pids[$i]}" 300 ||
      fail "$label: $name failed after brick $victim was killed: $(cat "$work/out/${label// /-}-$name.out")"
    i=$((i + 1))
  done
  check_files "$label, brick $victim killed" g1.bin g2.bin g3.bin g4.bin
  pass "$label: brick $victim killed under four uploads on three instances, all four acknowledged and whole"
  if [ "$STORAGE_FAULT_SELFTEST" = no-restart ]; then
    echo "ci-storage: self-test: brick $victim is not started again" >&2
  else
    start_bricks
  fi
  wait_healed
  damage_for_selftest g1.bin
  compare_copies g1.bin g2.bin g3.bin g4.bin
  if [ "$CLUSTER_ARBITER" = 1 ]; then
    pass "$label: brick $victim back and healed: both data bricks' copies identical, the arbiter's empty"
  else
    pass "$label: brick $victim back and healed: every brick's copy of each file identical"
  fi
}

gluster_two_bricks() {
  start_upload cut 1 "$work/files/cut.bin"
  local cut=$upload_pid
  wait_length "$(stored cut.bin)" $((16 * mib))
  kill_brick 1
  kill_brick 2
  if finished "$cut" 120; then fail "the upload was acknowledged with two of three bricks gone"; fi
  if upload refused 2 --as refused.bin "$work/files/after.bin"; then
    fail "an upload was taken with two of three bricks gone: $(cat "$work/out/refused.out")"
  fi
  instances_up || fail "not every instance runs and answers with two bricks gone"
  health_all_is 503 10 ||
    fail "an instance's /healthz did not turn 503 with two bricks gone: $(health 1) $(health 2) $(health 3)"
  # The instances say so as errors that name the error number and the path.
  local said
  said=$(grep -h '^error: .*storage error E[A-Z]*: .*/D/storage' "$setup"/node[123]/stderr.log |
    grep -o 'storage error E[A-Z]*' | sort | uniq -c | sed 's/^ *//' | paste -sd',' || true)
  [ -n "$said" ] || fail "no instance told the storage's failure as an error naming its number and path:" \
    "$(tail -n 3 "$setup"/node[123]/stderr.log)"
  pass "two bricks killed: the upload ended unacknowledged, a new one refused ($(tail -n 1 "$work/out/refused.out")), the instances up and their /healthz 503, their errors: $said"
  start_bricks
  wait_healed
  health_all_is 200 30 ||
    fail "an instance's /healthz did not turn 200 again after the heal: $(health 1) $(health 2) $(health 3)"
  local length
  length=$(size "$(stored cut.bin)")
  upload cut-rerun 3 "$work/files/cut.bin" || fail "the rerun of cut.bin failed: $(cat "$work/out/cut-rerun.out")"
  upload after 2 "$work/files/after.bin" || fail "an upload after the heal failed: $(cat "$work/out/after.out")"
  grep -q "continued from byte $length\b" "$work/out/cut-rerun.out" ||
    fail "the rerun did not continue from byte $length, the length on storage: $(cat "$work/out/cut-rerun.out")"
  check_files "after the heal" cut.bin after.bin g1.bin g2.bin g3.bin g4.bin
  wait_healed
  compare_copies cut.bin after.bin g1.bin g2.bin g3.bin g4.bin
  pass "the bricks back and healed: cut.bin continued from byte $length, a new upload taken, every copy identical"
}

gluster_scenarios() {
  export CLUSTER_BRICK_FS=xfs CLUSTER_BRICK_SIZE=2G
  local arbiter
  for arbiter in 0 1; do
    export CLUSTER_ARBITER=$arbiter
    setup=$work/gluster-$arbiter setup_down=cluster_down
    cluster_up "$setup" || fail "the GlusterFS cluster did not come up"
    grep '^CLUSTER_VOLUME=' "$setup/cluster.env" | cut -d= -f2 >>"$work/volumes"
    if [ "$arbiter" = 0 ]; then
      brick_killed_under_uploads 2 "replica 3"
      gluster_two_bricks
    else
      brick_killed_under_uploads 1 "replica 3 arbiter 1"
    fi
    cluster_down "$setup"
    setup=""
  done
}

# --- MooseFS -------------------------------------------------------------------

# Every chunk of file $1 has MOOSEFS_GOAL valid copies of one checksum;
# otherwise what is missing, on standard output.
mfs_copies() {
  mfsfileinfo -c "$1" 2>&1 | awk -v goal="$MOOSEFS_GOAL" '
    /^[ \t]*chunk [0-9]+:/ { chunk = $2; chunks++; valid[chunk] = 0 }
    /^[ \t]*copy [0-9]+:/ && /status:VALID/ {
      valid[chunk]++
      digest = $0; sub(/.*checksum digest: /, "", digest); sub(/\).*/, "", digest)
      if (!((chunk, digest) in seen)) { seen[chunk, digest] = 1; digests[chunk]++ }
    }
    /no valid copies/ { bad = bad " " chunk "none" }
    END {
      if (chunks == 0) { print "no chunks"; exit 1 }
      for (c in valid) {
        if (valid[c] != goal) bad = bad " chunk " c " " valid[c] " valid"
        else if (digests[c] != 1) bad = bad " chunk " c " " digests[c] " checksums"
      }
      if (bad != "") { print bad; exit 1 }
    }'
}
mfs_all_copies() {
  local name
  for name in "$@"; do mfs_copies "$(stored "$name")" >/dev/null || return 1; done
}

moosefs_scenarios() {
  export MOOSEFS_LOOP=5
  setup=$work/moosefs setup_down=moosefs_down
  moosefs_up "$setup" || fail "the MooseFS cluster did not come up"

  # 4. Cut on node 1, continued on node 2.
  cp "$work/files/cut.bin" "$work/files/m-cut.bin"
  start_upload m-cut 1 "$work/files/m-cut.bin"
  wait_length "$(stored m-cut.bin)" $((16 * mib))
  kill -KILL "$upload_pid"
  wait "$upload_pid" 2>/dev/null || true
  wait_unlocked "$(stored m-cut.bin)"
  local length
  length=$(size "$(stored m-cut.bin)")
  ((length > 0 && length < 192 * mib)) || fail "m-cut.bin holds $length bytes after its client was killed"
  upload m-cut-rerun 2 "$work/files/m-cut.bin" || fail "the rerun failed: $(cat "$work/out/m-cut-rerun.out")"
  grep -q "continued from byte $length\b" "$work/out/m-cut-rerun.out" ||
    fail "the rerun did not continue from byte $length: $(cat "$work/out/m-cut-rerun.out")"
  check_files "MooseFS, continued" m-cut.bin
  pass "MooseFS: a client killed after $length bytes on node1, the rerun continued on node2 from there"

  # 5. One name, two instances, at once.
  head -c $((64 * mib)) /dev/urandom >"$work/files/a.bin"
  head -c $((64 * mib)) /dev/urandom >"$work/files/b.bin"
  start_upload same-a 1 --as same.bin "$work/files/a.bin"
  local pid_a=$upload_pid status_a=0 status_b=0 winner loser
  start_upload same-b 2 --as same.bin "$work/files/b.bin"
  finished "$pid_a" 120 || status_a=$?
  finished "$upload_pid" 120 || status_b=$?
  if [ "$status_a" -eq 0 ] && [ "$status_b" -ne 0 ]; then
    winner=a loser=b
  elif [ "$status_b" -eq 0 ] && [ "$status_a" -ne 0 ]; then
    winner=b loser=a
  else
    fail "not exactly one of two uploads of same.bin succeeded (exit $status_a and $status_b)"
  fi
  grep -q "another upload holds the file" "$work/out/same-$loser.out" ||
    fail "the refused upload does not say the file is in use: $(cat "$work/out/same-$loser.out")"
  cp "$work/files/$winner.bin" "$work/files/same.bin"
  check_files "MooseFS, one writer" same.bin
  pass "MooseFS: two uploads of same.bin through node1 and node2: one wrote it, the other was refused"

  # 6. A chunkserver killed under two uploads.
  cp "$work/files/g1.bin" "$work/files/m1.bin"
  cp "$work/files/g2.bin" "$work/files/m2.bin"
  start_upload m1 1 "$work/files/m1.bin"
  local pid_1=$upload_pid
  start_upload m2 3 "$work/files/m2.bin"
  wait_length "$(stored m1.bin)" $((16 * mib))
  wait_length "$(stored m2.bin)" $((16 * mib))
  kill -KILL "$MOOSEFS_CS2_PID"
  wait "$MOOSEFS_CS2_PID" 2>/dev/null || true
  finished "$pid_1" 300 || fail "m1.bin failed after chunkserver 2 was killed: $(cat "$work/out/m1.out")"
  finished "$upload_pid" 300 || fail "m2.bin failed after chunkserver 2 was killed: $(cat "$work/out/m2.out")"
  check_files "MooseFS, chunkserver 2 killed" m1.bin m2.bin m-cut.bin same.bin
  pass "MooseFS: chunkserver 2 killed under two uploads, both acknowledged and whole"

  # 7. Back at three copies.
  if [ "$STORAGE_FAULT_SELFTEST" = no-restart ]; then
    echo "ci-storage: self-test: chunkserver 2 is not started again" >&2
  else
    moosefs_start_chunkserver "$setup" 2 || fail "chunkserver 2 did not start again"
  fi
  local started=$SECONDS
  cluster_wait 240 mfs_all_copies m1.bin m2.bin m-cut.bin same.bin ||
    fail "not every chunk has $MOOSEFS_GOAL valid copies of one checksum 240 s on: m1.bin:$(mfs_copies "$(stored m1.bin)")"
  pass "MooseFS: chunkserver 2 back, every chunk at $MOOSEFS_GOAL valid copies of one checksum after $((SECONDS - started)) s"

  # 8. The master lost, a new one from the metalogger's copy.
  kill -KILL "$MOOSEFS_MASTER_PID"
  wait "$MOOSEFS_MASTER_PID" 2>/dev/null || true
  moosefs_master_from_metalogger "$setup" || fail "no master from the metalogger's copy"
  check_files "MooseFS, the master from the metalogger's copy" m1.bin m2.bin m-cut.bin same.bin
  cp "$work/files/after.bin" "$work/files/m-after.bin"
  upload m-after 3 "$work/files/m-after.bin" ||
    fail "an upload after the master was restored failed: $(cat "$work/out/m-after.out")"
  check_files "MooseFS, after the master was restored" m-after.bin
  instances_up || fail "not every instance runs and answers after the master was restored"
  pass "MooseFS: the master lost, one from the metalogger's copy has every file whole; the instances up, a new upload taken"

  moosefs_down "$setup"
  setup=""
}

for scenario in $STORAGE_SCENARIOS; do
  case "$scenario" in
    glusterfs) gluster_scenarios ;;
    moosefs) moosefs_scenarios ;;
    *) fail "unknown scenario $scenario (glusterfs, moosefs)" ;;
  esac
done

# Torn down: no process of the set-ups left in the sandbox, nothing mounted.
left=$(ps -e -o pid=,comm= | grep -E ' (gluster|mfs|haproxy|upload-)' | paste -sd' ' || true)
[ -z "$left" ] || fail "processes are left in the sandbox: $left"
! grep -qF "$work/" /proc/mounts || fail "mounts are left: $(grep -F "$work/" /proc/mounts)"
pass "torn down: no process or mount of the sandbox left"
echo "ci-storage: $passed passed, 0 failed"
