#!/usr/bin/env bash
# CI stage: docs/cluster.md, "More than one machine", on this one machine. Three
# upload-serverd instances on three FUSE mounts of one GlusterFS volume, behind
# HAProxy (deploy/cluster/cluster.sh), and through HAProxy:
#   1. a client killed mid-upload; rerun, it continues through another
#      instance from exactly the length on storage;
#   2. the instance killed mid-upload; the rerun does the same;
#   3. two clients uploading one name at once land on two instances: exactly
#      one writes it, the other is refused, nothing is corrupted;
#   4. a compressed upload interrupted on one instance completes through
#      another;
#   5. while a compressed upload is inflated into place, an upload of the
#      same name through another instance is refused;
#   6. each instance's transfer log has the upload it took, and names the
#      real client, not HAProxy (PROXY_PROTOCOL=1);
#   7. HAProxy's health checks leave no line in the instances' event logs at
#      level info;
#   8. over TLS that HAProxy ends with client certificates (TLS=1, which
#      needs PROXY_PROTOCOL=1): two clients with two certificates upload one
#      relative path and each file lands in its own client's folder, named in
#      the transfer log; a client without a certificate is refused by HAProxy.
#   9. with PartialUploads=hidden on every instance, a client killed
#      mid-upload leaves nothing at the final name, and the rerun through
#      another instance continues the staged partial to a whole file.
# Every file is checked by SHA-256 through a fourth mount. Afterwards nothing
# that the stage started runs, nothing stays mounted, and the volume is gone,
# also when a check fails. Skipped, with a message, where FUSE is not
# available.
set -euo pipefail
cd "$(dirname "$0")/.."

# HAProxy sends PROXY v2 headers (send-proxy-v2, check-send-proxy), the
# instances trust it (ProxyProtocolFrom), and the transfer logs must name the
# real client. 0 runs the scenarios over plain TCP.
PROXY_PROTOCOL=${PROXY_PROTOCOL:-1}
# HAProxy also ends TLS with client certificates (a test authority made with
# openssl at run time) and names each client to the instances
# (send-proxy-v2-ssl-cn). 0 leaves that out.
TLS=${TLS:-$PROXY_PROTOCOL}

if [ ! -c /dev/fuse ]; then modprobe fuse 2>/dev/null || true; fi
if [ ! -c /dev/fuse ] || ! grep -qw fuse /proc/filesystems; then
  echo "ci-cluster: skipped: FUSE is not available on this machine (no /dev/fuse)"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then exec sudo --preserve-env "$0" "$@"; fi

scripts/deps.sh haproxy glusterfs-server glusterfs-client fuse3 openssl
build=build/rel-cluster
scripts/build.sh cluster upload-serverd upload-client

export UPLOAD_SERVERD=$PWD/$build/upload-serverd
export CLUSTER_PROXY_PROTOCOL=$PROXY_PROTOCOL CLUSTER_TRANSFER_LOG=1 CLUSTER_TLS=$TLS
client=$PWD/$build/client/upload-client
# shellcheck source=../deploy/cluster/cluster.sh
source deploy/cluster/cluster.sh

work=$(mktemp -d /tmp/upload-cluster.XXXXXX)
cluster=$work/cluster
passed=0
upload_pids=""  # the uploads started in the background, ended with the stage

finish() {
  local status=$?
  set +e  # everything below runs, whatever fails
  if [ "$status" -ne 0 ] && [ -d "$cluster" ]; then
    echo "ci-cluster: failed; the logs' last lines:" >&2
    local log
    for log in "$cluster"/logs/haproxy.log "$cluster"/node*/stderr.log "$work"/*.out; do
      [ -s "$log" ] && { echo "== $log" >&2; tail -n 15 "$log" >&2; }
    done
  fi
  local pid
  for pid in $upload_pids; do
    cluster_is "$pid" upload-client && kill -KILL "$pid"
    wait "$pid" 2>/dev/null
  done
  cluster_down "$cluster"
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

fail() {
  echo "ci-cluster: FAILED: $*" >&2
  exit 1
}
pass() {
  passed=$((passed + 1))
  echo "ci-cluster: ok: $*"
}

folder='D:\cluster\'
stored() { echo "$cluster/mnt/check/uploads/D/cluster/$1"; }
# True while an inflation writes beside the stored file $1: on GlusterFS,
# which has no unnamed files, a compressed upload's temporary file has a
# name of the server's own (.upload-<16 hex digits>.inflating).
inflating_beside() { compgen -G "$(dirname "$(stored "$1")")/.upload-*.inflating" >/dev/null; }
sha() { sha256sum <"$1" | cut -d' ' -f1; }
size() { stat -c %s "$1" 2>/dev/null || echo 0; }

# Starts an upload in the background, its output in $work/$1.out; the pid in
# upload_pid.
start_upload() {
  local out=$1
  shift
  "$client" --host "$CLUSTER_HOST" --port "$CLUSTER_PORT" --dir "$folder" "$@" >"$work/$out.out" 2>&1 &
  upload_pid=$!
  upload_pids+=" $upload_pid"
}
# An upload in the foreground, bounded in time; its output in $work/$1.out.
upload() {
  local out=$1
  shift
  timeout 300 "$client" --host "$CLUSTER_HOST" --port "$CLUSTER_PORT" --dir "$folder" "$@" \
    >"$work/$out.out" 2>&1
}

# Waits until the file $1 holds at least $2 bytes on storage, at most $3
# seconds (30 by default; a compressed upload is compressed first).
holds() { [ "$(size "$1")" -ge "$2" ]; }
wait_length() {
  cluster_wait "${3:-30}" holds "$1" "$2" || fail "$1 did not reach $2 bytes within ${3:-30} s"
}
# Waits until no process holds the lock on the file $1, through any mount.
wait_unlocked() {
  cluster_wait 20 flock -n -x "$1" true || fail "$1 is still locked 20 s after its upload ended"
}
# The node (1 to 3) whose instance has the upload file $1 open.
serving_node() {
  local n pid
  for n in 1 2 3; do
    pid=$(eval echo "\$CLUSTER_NODE${n}_PID")
    if ls -l "/proc/$pid/fd" 2>/dev/null | grep -qF "/mnt/node$n/uploads/D/cluster/$1"; then
      echo "$n"
      return 0
    fi
  done
  return 1
}
# Waits until HAProxy has no connection open to any instance.
no_sessions() {
  cluster_haproxy "show stat" | awk -F, '$1 == "upload_servers" && $2 ~ /^node/ && $5 != 0 { busy = 1 }
                                         END { exit busy }'
}
wait_idle() { cluster_wait 20 no_sessions || fail "HAProxy still holds connections after 20 s"; }
# The number of connections HAProxy has logged; the instances that served the
# ones logged after line $1.
log_lines() { wc -l <"$cluster/logs/haproxy.log"; }
served_since() {
  tail -n +"$(($1 + 1))" "$cluster/logs/haproxy.log" | grep -o '] uploads upload_servers/node[0-9]' |
    sed 's|.*node||' || true
}
set_state() {  # node state
  cluster_haproxy "set server upload_servers/node$1 state $2" >/dev/null
}
# Checks that the rerun in $work/$1.out continued from byte $2 and that the
# stored file $3 has the SHA-256 of $4.
check_continued() {
  grep -q "continued from byte $2\b" "$work/$1.out" ||
    fail "the rerun did not continue from byte $2, the length on storage: $(cat "$work/$1.out")"
  [ "$(sha "$3")" = "$(sha "$4")" ] || fail "$3 differs from what was sent"
}
# Waits for the client $2 (output $1) whose instance was killed under it: it
# must succeed by itself, having continued from a byte inside the file (at
# most $3 bytes long) through another instance than $victim, and $4 must be $5.
# Sets length (where it continued) and served (the instance that finished).
check_self_continued() {
  timeout 120 tail --pid="$2" -f /dev/null || fail "$1: the client did not end within 120 s"
  wait "$2" || fail "$1: the client failed after its instance was killed: $(cat "$work/$1.out")"
  length=$(grep -o 'continued from byte [0-9]*' "$work/$1.out" | tail -n 1 | grep -o '[0-9]*$')
  [ -n "$length" ] && ((length > 0 && length < $3)) ||
    fail "$1: the client did not continue inside the file: $(cat "$work/$1.out")"
  [ "$(sha "$4")" = "$(sha "$5")" ] || fail "$4 differs from what was sent"
  served=$(served_since "$mark" | grep -vx "$victim" | tail -n 1)
  [ -n "$served" ] || fail "$1: no other instance than node$victim served the continuation"
}
node_up() { [ "$(cluster_server_status "node$1")" = UP ]; }
restart_node() {
  cluster_start_instance "$cluster" "$1" "$(eval echo "\$CLUSTER_NODE${1}_PORT")" ||
    fail "node$1 did not start again"
  cluster_wait 20 node_up "$1" || fail "HAProxy did not see node$1 up again within 20 s"
}

cluster_up "$cluster" || fail "the cluster did not come up"
mkdir -p "$work/files"
mib=$((1024 * 1024))

# 1. A client killed mid-upload; the rerun continues through another instance.
head -c $((192 * mib)) /dev/urandom >"$work/files/one.bin"
start_upload one "$work/files/one.bin"
wait_length "$(stored one.bin)" $((16 * mib))
first=$(serving_node one.bin) || fail "no instance holds one.bin open"
kill -KILL "$upload_pid"
wait "$upload_pid" 2>/dev/null || true
wait_unlocked "$(stored one.bin)"
length=$(size "$(stored one.bin)")
((length > 0 && length < 192 * mib)) || fail "one.bin holds $length bytes after the client was killed"
wait_idle
set_state "$first" drain  # the rerun cannot land where the first run did
mark=$(log_lines)
upload one-rerun "$work/files/one.bin" || fail "the rerun failed: $(cat "$work/one-rerun.out")"
set_state "$first" ready
check_continued one-rerun "$length" "$(stored one.bin)" "$work/files/one.bin"
served=$(served_since "$mark")
[ -n "$served" ] && ! grep -qx "$first" <<<"$served" ||
  fail "the rerun was not served by another instance than node$first: ${served:-none}"
pass "a client killed after $length bytes on node$first, the rerun continued on node$served from there"

# 2. The instance killed mid-upload: the client opens its connection again,
# lands on another instance and continues from what the killed one stored.
head -c $((192 * mib)) /dev/urandom >"$work/files/two.bin"
start_upload two "$work/files/two.bin"
wait_length "$(stored two.bin)" $((16 * mib))
victim=$(serving_node two.bin) || fail "no instance holds two.bin open"
mark=$(log_lines)
kill -KILL "$(eval echo "\$CLUSTER_NODE${victim}_PID")"
wait "$(eval echo "\$CLUSTER_NODE${victim}_PID")" 2>/dev/null || true
check_self_continued two "$upload_pid" $((192 * mib)) "$(stored two.bin)" "$work/files/two.bin"
pass "node$victim killed mid-upload, the client continued on node$served from byte $length"
restart_node "$victim"

# 3. Two clients, one name, at once: one writes it, the other is refused.
head -c $((64 * mib)) /dev/urandom >"$work/files/a.bin"
head -c $((64 * mib)) /dev/urandom >"$work/files/b.bin"
wait_idle
mark=$(log_lines)
start_upload same-a --as same.bin "$work/files/a.bin"
pid_a=$upload_pid
start_upload same-b --as same.bin "$work/files/b.bin"
pid_b=$upload_pid
timeout 120 tail --pid="$pid_a" -f /dev/null && timeout 120 tail --pid="$pid_b" -f /dev/null ||
  fail "the two uploads of same.bin did not end within 120 s"
status_a=0 status_b=0
wait "$pid_a" || status_a=$?
wait "$pid_b" || status_b=$?
if [ "$status_a" -eq 0 ] && [ "$status_b" -ne 0 ]; then
  winner=a loser=b
elif [ "$status_b" -eq 0 ] && [ "$status_a" -ne 0 ]; then
  winner=b loser=a
else
  fail "not exactly one of two uploads of same.bin succeeded (exit $status_a and $status_b)"
fi
grep -Eq "in use by another upload|another upload holds the file" "$work/same-$loser.out" ||
  fail "the refused upload does not say the file is in use: $(cat "$work/same-$loser.out")"
[ "$(sha "$(stored same.bin)")" = "$(sha "$work/files/$winner.bin")" ] ||
  fail "same.bin is not the upload that succeeded"
[ "$(ls "$(dirname "$(stored same.bin)")" | grep -c '^same')" -eq 1 ] ||
  fail "more than same.bin was written: $(ls "$(dirname "$(stored same.bin)")")"
wait_idle
served=$(served_since "$mark" | sort -u | paste -sd' ')
[ "$(wc -w <<<"$served")" -eq 2 ] || fail "the two uploads did not land on two instances: $served"
pass "two uploads of same.bin on nodes $served: one wrote it, the other was refused"

# 4. A compressed upload interrupted on one instance completes through another.
head -c $((96 * mib)) /dev/urandom | base64 >"$work/files/text.txt"
start_upload text --compress "$work/files/text.txt"
wait_length "$(stored text.txt)" $((16 * mib)) 120
victim=$(serving_node text.txt) || fail "no instance holds text.txt open"
mark=$(log_lines)
kill -KILL "$(eval echo "\$CLUSTER_NODE${victim}_PID")"
wait "$(eval echo "\$CLUSTER_NODE${victim}_PID")" 2>/dev/null || true
check_self_continued text "$upload_pid" "$(size "$work/files/text.txt")" "$(stored text.txt)" \
  "$work/files/text.txt"
pass "a compressed upload cut on node$victim, continued from byte $length and inflated into place on node$served"
# The killed instance's temporary file stays until an instance starts and
# removes what no one holds.
restart_node "$victim"
! inflating_beside text.txt || fail "the killed instance's temporary file outlived its restart"

# 5. While a compressed upload is inflated into place, its name is refused to
# an upload through another instance.
wait_idle
mark=$(log_lines)
start_upload late-a --compress --as late.txt "$work/files/text.txt"
pid_a=$upload_pid
cluster_wait 120 inflating_beside late.txt || fail "late.txt was not inflated within 120 s"
if upload late-b --as late.txt "$work/files/a.bin"; then
  fail "an upload through another instance took late.txt while it was inflated into place"
fi
grep -Eq "in use by another upload|another upload holds the file" "$work/late-b.out" ||
  fail "the refused upload does not say the file is in use: $(cat "$work/late-b.out")"
timeout 120 tail --pid="$pid_a" -f /dev/null || fail "the compressed upload did not end within 120 s"
wait "$pid_a" || fail "the compressed upload failed: $(cat "$work/late-a.out")"
[ "$(sha "$(stored late.txt)")" = "$(sha "$work/files/text.txt")" ] ||
  fail "late.txt is not the inflated upload"
! inflating_beside late.txt || fail "the inflation left its temporary file behind"
wait_idle
served=$(served_since "$mark" | sort -u | paste -sd' ')
[ "$(wc -w <<<"$served")" -eq 2 ] || fail "the two uploads did not land on two instances: $served"
pass "late.txt refused through a second instance while it was inflated into place (nodes $served)"

# 6. Each transfer log has the upload its instance took, with the client's
# address: the real one through PROXY v2, HAProxy's otherwise.
client_address=$cluster_source
[ "$PROXY_PROTOCOL" = 1 ] && client_address=127.0.0.1
head -c $((1 * mib)) /dev/urandom >"$work/files/small.bin"
for n in 1 2 3; do
  for other in 1 2 3; do [ "$other" = "$n" ] || set_state "$other" drain; done
  upload "small$n" --as "small$n.bin" "$work/files/small.bin" ||
    fail "the upload through node$n failed: $(cat "$work/small$n.out")"
  for other in 1 2 3; do set_state "$other" ready; done
  # xferlog: five fields of local time, the seconds, the client's address,
  # the bytes, the path ... and c for a complete upload last.
  line=$(grep " /D/cluster/small$n.bin " "$cluster/node$n/transfer.log" | tail -n 1)
  [ -n "$line" ] || fail "node$n's transfer log has no line for small$n.bin"
  [ "$(awk '{ print $7, $8, $NF }' <<<"$line")" = "$client_address $mib c" ] ||
    fail "node$n's transfer log line does not name $client_address, $mib bytes, complete: $line"
done
addresses=$(awk '{ print $7 }' "$cluster"/node[123]/transfer.log | sort -u | paste -sd' ')
[ "$addresses" = "$client_address" ] ||
  fail "the transfer logs name $addresses, not only $client_address"
if [ "$PROXY_PROTOCOL" = 1 ]; then
  pass "every transfer log line names the client 127.0.0.1, not HAProxy's $cluster_source"
else
  pass "each instance's transfer log has its upload (HAProxy's address: PROXY_PROTOCOL=0)"
fi

# 7. Health checks leave the event logs quiet at level info.
declare -A before
for n in 1 2 3; do before[$n]=$(wc -l <"$cluster/node$n/stderr.log"); done
sleep 3  # at least two health checks of each instance (inter 1s)
for n in 1 2 3; do
  [ "$(wc -l <"$cluster/node$n/stderr.log")" -eq "${before[$n]}" ] ||
    fail "node$n logged during health checks alone: $(tail -n +$((before[$n] + 1)) "$cluster/node$n/stderr.log")"
done
cluster_all_up || fail "HAProxy's health checks do not find all instances up"
pass "three seconds of health checks, no line in the instances' event logs"

# 8. TLS ended by HAProxy, which asks every client for a certificate of the
# test authority and names it to the instances by its CN: each client's upload
# of one relative path lands in its own folder.
if [ "$TLS" = 1 ]; then
  tls_upload() {  # out certificate|none args...
    local out=$1 name=$2
    shift 2
    local pair=()
    [ "$name" = none ] || pair=(--cert "$cluster/tls/$name.pem" --key "$cluster/tls/$name.key")
    timeout 300 "$client" --host "$CLUSTER_HOST" --port "$CLUSTER_TLS_PORT" --tls \
      --ca "$cluster/tls/ca.pem" "${pair[@]}" --dir "$folder" "$@" >"$work/$out.out" 2>&1
  }
  for name in alice bob; do
    head -c $((8 * mib)) /dev/urandom >"$work/files/$name.bin"
    tls_upload "tls-$name" "$name" --as mine.bin "$work/files/$name.bin" ||
      fail "$name's upload over TLS failed: $(cat "$work/tls-$name.out")"
  done
  for name in alice bob; do
    landed=$cluster/mnt/check/uploads/$name/D/cluster/mine.bin
    [ "$(sha "$landed")" = "$(sha "$work/files/$name.bin")" ] ||
      fail "$landed is not $name's upload"
    grep -qh " /$name/D/cluster/mine.bin b _ i r $name upload 0 \* c$" "$cluster"/node[123]/transfer.log ||
      fail "no transfer log names $name for its upload"
  done
  [ ! -e "$(stored mine.bin)" ] || fail "an upload over TLS landed outside its client's folder"
  if tls_upload tls-none none --as stranger.bin "$work/files/small.bin"; then
    fail "a client without a certificate was let in: $(cat "$work/tls-none.out")"
  fi
  ! compgen -G "$cluster/mnt/check/uploads/*/D/cluster/stranger.bin" >/dev/null &&
    [ ! -e "$(stored stranger.bin)" ] || fail "the upload of a client without a certificate landed"
  pass "over TLS, alice's and bob's mine.bin each in its own folder; no certificate, refused"
fi
# 9. With PartialUploads=hidden on every instance: a client killed mid-upload
# leaves nothing at the final name; the rerun continues its staged partial
# through another instance and the file appears whole, byte-identical.
for n in 1 2 3; do
  cluster_stop_process "$(eval echo "\$CLUSTER_NODE${n}_PID")" upload-serverd
  echo "PartialUploads=hidden" >>"$cluster/node$n/config.ini"
  restart_node "$n"
done
staging=$cluster/mnt/check/uploads/.partial
staged() { compgen -G "$staging/*.part" | head -n 1; }
staged_holds() { local file; file=$(staged) && holds "$file" "$1"; }
# The node whose instance has a staged file open.
staging_node() {
  local n pid
  for n in 1 2 3; do
    pid=$(eval echo "\$CLUSTER_NODE${n}_PID")
    if ls -l "/proc/$pid/fd" 2>/dev/null | grep -qF "/mnt/node$n/uploads/.partial/"; then
      echo "$n"
      return 0
    fi
  done
  return 1
}
head -c $((192 * mib)) /dev/urandom >"$work/files/hidden.bin"
wait_idle
start_upload hidden "$work/files/hidden.bin"
cluster_wait 30 staged_holds $((16 * mib)) || fail "no staged partial of hidden.bin reached 16 MiB within 30 s"
first=$(staging_node) || fail "no instance holds the staged partial of hidden.bin open"
[ ! -e "$(stored hidden.bin)" ] || fail "hidden.bin is visible at its name while it is uploaded"
kill -KILL "$upload_pid"
wait "$upload_pid" 2>/dev/null || true
wait_unlocked "$(staged)"
length=$(size "$(staged)")
((length > 0 && length < 192 * mib)) || fail "the staged partial holds $length bytes after the client was killed"
[ ! -e "$(stored hidden.bin)" ] || fail "the interrupted hidden.bin is visible at its name"
wait_idle
set_state "$first" drain
mark=$(log_lines)
upload hidden-rerun "$work/files/hidden.bin" || fail "the rerun failed: $(cat "$work/hidden-rerun.out")"
set_state "$first" ready
check_continued hidden-rerun "$length" "$(stored hidden.bin)" "$work/files/hidden.bin"
[ -z "$(staged)" ] || fail "a staged file is left after the upload completed: $(ls "$staging")"
served=$(served_since "$mark")
[ -n "$served" ] && ! grep -qx "$first" <<<"$served" ||
  fail "the rerun was not served by another instance than node$first: ${served:-none}"
pass "hidden: a client killed after $length bytes on node$first, the rerun continued on node$served, and hidden.bin appeared whole"

# Torn down: nothing of it left running, mounted or defined.
pids=$(grep -E '_PID=' "$cluster/cluster.env" | cut -d= -f2 | tr -d "'")
volume=$CLUSTER_VOLUME
cluster_down "$cluster"
for pid in $pids; do
  [ ! -e "/proc/$pid" ] || grep -q '^State:.*Z' "/proc/$pid/status" ||
    fail "process $pid ($(cat "/proc/$pid/comm")) still runs after the teardown"
done
! grep -qF "$cluster/" /proc/mounts || fail "mounts are left: $(grep -F "$cluster/" /proc/mounts)"
[ ! -e "/var/lib/glusterd/vols/$volume" ] || fail "the volume $volume is left"
pass "torn down: no process, mount or volume left"
echo "ci-cluster: $passed passed, 0 failed"
