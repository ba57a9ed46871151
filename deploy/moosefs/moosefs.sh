#!/usr/bin/env bash
# Three upload-serverd instances behind HAProxy on one MooseFS file system,
# all on this machine: the MooseFS variant of deploy/cluster/cluster.sh, for
# trying the deployment of docs/cluster.md, "MooseFS" and for testing it
# (scripts/ci-storage.sh).
#
#   moosefs.sh run [DIR]   bring it up in a sandbox of its own
#                          (deploy/cluster/sandbox.sh), wait for Ctrl-C (or
#                          SIGTERM), tear it down
#   moosefs.sh up DIR      bring it up; state, configuration and logs in DIR
#   moosefs.sh down DIR    tear down what "up DIR" started
#
# "up" and "down" need the addresses below on this machine; "run" makes a
# sandbox that has them. What "up" builds, in DIR:
#   - a master (DIR/moosefs/master, mfsmaster.cfg.in: change logs synced,
#     CHANGELOG_SAVE_MODE=2) on MOOSEFS_MASTER, and a metalogger that keeps a
#     copy of its metadata (DIR/moosefs/metalogger);
#   - three chunkservers (DIR/moosefs/cs1..cs3, mfschunkserver.cfg.in:
#     HDD_FSYNC_BEFORE_CLOSE=1), one on each address of MOOSEFS_CHUNKSERVERS,
#     each with a folder of chunks, standing in for three nodes' disks;
#   - four mounts with the attribute and entry caches off: DIR/mnt/node1..3
#     for the nodes, DIR/mnt/check for checking files; the goal of every file
#     MOOSEFS_GOAL (3: a copy on each chunkserver);
#   - the instances and HAProxy of cluster.sh (cluster_front_up) on the node
#     mounts, UploadRoot = DIR/mnt/nodeN/uploads.
# DIR/cluster.env holds the addresses and process ids (shell variables), as
# cluster.sh's does, and MOOSEFS_CS1_PID..MOOSEFS_CS3_PID (each restart adds
# a line).
#
# Sourced by a script, moosefs_up DIR and moosefs_down DIR run in that shell,
# moosefs_start_chunkserver DIR N starts chunkserver N again after it was
# killed, and moosefs_master_from_metalogger DIR starts a master from the
# metalogger's copy after the master was lost. "down" stops only processes that "up" started, by their ids.
#
# Environment (and cluster.sh's, for the instances and HAProxy):
#   MOOSEFS_MASTER        the master's address (10.38.0.1): never in
#                         127.0.0.0/8, where the chunkservers refuse it
#   MOOSEFS_CHUNKSERVERS  the three chunkservers' addresses (10.38.0.11
#                         10.38.0.12 10.38.0.13)
#   MOOSEFS_NETWORK       who may mount (10.38.0.0/24, mfsexports.cfg)
#   MOOSEFS_GOAL          copies of every chunk (3)
#   MOOSEFS_LOOP          the master's CHUNKS_LOOP_MIN_TIME in seconds (300,
#                         MooseFS's default): how soon a chunk that lost a
#                         copy is copied again
#   MOOSEFS_USER          the daemons' user (root here; mfs, which Debian's
#                         packages make, on a real node)

moosefs_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../cluster/cluster.sh
source "$moosefs_here/../cluster/cluster.sh"
# shellcheck source=../cluster/sandbox.sh
source "$moosefs_here/../cluster/sandbox.sh"

: "${MOOSEFS_MASTER:=10.38.0.1}"
: "${MOOSEFS_CHUNKSERVERS:=10.38.0.11 10.38.0.12 10.38.0.13}"
: "${MOOSEFS_NETWORK:=10.38.0.0/24}"
: "${MOOSEFS_GOAL:=3}"
: "${MOOSEFS_LOOP:=300}"
: "${MOOSEFS_USER:=root}"
# The attribute, entry and directory caches off, as GlusterFS's
# attribute-timeout=0,entry-timeout=0: another node's new length or name is
# seen at once (mfsattrcacheto and mfsdirentrycacheto are 1 s by default).
moosefs_mount_options=mfsattrcacheto=0,mfsentrycacheto=0,mfsdirentrycacheto=0,mfsnegentrycacheto=0

# The address of chunkserver $1 (1 to 3).
moosefs_chunkserver_address() {
  local addresses
  read -r -a addresses <<<"$MOOSEFS_CHUNKSERVERS"
  echo "${addresses[$(($1 - 1))]}"
}

# Renders template $1 into $2 with the values after them (NAME=VALUE each).
moosefs_render() {
  local template=$1 out=$2
  shift 2
  local expressions=() pair
  for pair in "$@"; do expressions+=(-e "s|@${pair%%=*}@|${pair#*=}|g"); done
  sed "${expressions[@]}" "$moosefs_here/$template" >"$out"
}

# How many times the master has taken chunkserver address $2 in (its log in $1).
moosefs_registrations() {
  grep -c "chunkserver register end .* ip: $2 " "$1/moosefs/master.log" 2>/dev/null || true
}

# Starts chunkserver $2 and waits until the master has it.
moosefs_start_chunkserver() {
  local dir=$1 n=$2
  local data=$dir/moosefs/cs$n address before
  address=$(moosefs_chunkserver_address "$n")
  before=$(moosefs_registrations "$dir" "$address")
  setsid mfschunkserver -f -c "$data/mfschunkserver.cfg" start >>"$data.log" 2>&1 &
  cluster_note "$dir" "MOOSEFS_CS${n}_PID=$!"
  eval "MOOSEFS_CS${n}_PID=$!"
  cluster_wait 30 bash -c "[ \$(grep -c 'chunkserver register end .* ip: $address ' '$dir/moosefs/master.log') -gt $before ]" ||
    cluster_fail "chunkserver $n ($address) did not register with the master within 30 s"
}

moosefs_up() {
  local dir=$1
  [ -n "$dir" ] || cluster_fail "usage: moosefs_up DIR" || return 1
  mkdir -p "$dir" && dir=$(cd "$dir" && pwd)
  [ ! -e "$dir/cluster.env" ] || cluster_fail "$dir holds a cluster already (moosefs.sh down $dir)" ||
    return 1
  local tool
  for tool in mfsmaster mfschunkserver mfsmetalogger mfsmount mfssetgoal mfsfileinfo haproxy \
    mountpoint ss flock; do
    command -v "$tool" >/dev/null || cluster_fail "$tool is missing" || return 1
  done
  [ -x "$UPLOAD_SERVERD" ] || cluster_fail "no server program at $UPLOAD_SERVERD" || return 1
  [ -c /dev/fuse ] || cluster_fail "no /dev/fuse: FUSE is not available" || return 1
  local address
  for address in "$MOOSEFS_MASTER" $MOOSEFS_CHUNKSERVERS; do
    case $address in
      127.*) cluster_fail "$address: MooseFS chunkservers refuse a master on 127.0.0.0/8, and" \
        "the master and chunkservers need addresses outside it" || return 1 ;;
    esac
    ip -o -4 address show | grep -q " $address/" ||
      cluster_fail "$address is no address of this machine (moosefs.sh run makes a sandbox" \
        "that has MooseFS's addresses)" || return 1
  done
  [ -f /var/lib/mfs/metadata.mfs.empty ] ||
    cluster_fail "no /var/lib/mfs/metadata.mfs.empty (Debian's moosefs-master)" || return 1

  mkdir -p "$dir/logs" "$dir/mnt" "$dir/moosefs/master" "$dir/moosefs/metalogger"
  : >"$dir/cluster.env"
  cluster_note "$dir" "CLUSTER_DIR=$dir"
  cluster_note "$dir" "CLUSTER_MOUNT_PROGRAM=mfsmount"

  local fs=$dir/moosefs
  cp /var/lib/mfs/metadata.mfs.empty "$fs/master/metadata.mfs"
  moosefs_render mfsexports.cfg.in "$fs/mfsexports.cfg" NETWORK="$MOOSEFS_NETWORK"
  moosefs_render mfsmaster.cfg.in "$fs/mfsmaster.cfg" DATA="$fs/master" ADDRESS="$MOOSEFS_MASTER" \
    EXPORTS="$fs/mfsexports.cfg" USER="$MOOSEFS_USER" LOOP="$MOOSEFS_LOOP" REPLICATIONS_DELAY=0
  setsid mfsmaster -f -c "$fs/mfsmaster.cfg" start >>"$fs/master.log" 2>&1 &
  cluster_note "$dir" "MOOSEFS_MASTER_PID=$!"
  MOOSEFS_MASTER_PID=$!
  cluster_wait 30 bash -c "ss -Hltn 'sport = :9421' | grep -q ." ||
    { cluster_fail "the master did not listen within 30 s: $(tail -n 5 "$fs/master.log")"; return 1; }

  moosefs_render mfsmetalogger.cfg.in "$fs/mfsmetalogger.cfg" DATA="$fs/metalogger" \
    MASTER="$MOOSEFS_MASTER" ADDRESS="$MOOSEFS_MASTER" USER="$MOOSEFS_USER"
  setsid mfsmetalogger -f -c "$fs/mfsmetalogger.cfg" start >>"$fs/metalogger.log" 2>&1 &
  cluster_note "$dir" "MOOSEFS_METALOGGER_PID=$!"

  local n
  for n in 1 2 3; do
    mkdir -p "$fs/cs$n/chunks"
    echo "$fs/cs$n/chunks" >"$fs/cs$n/mfshdd.cfg"
    moosefs_render mfschunkserver.cfg.in "$fs/cs$n/mfschunkserver.cfg" DATA="$fs/cs$n" \
      HDD="$fs/cs$n/mfshdd.cfg" MASTER="$MOOSEFS_MASTER" ADDRESS="$(moosefs_chunkserver_address "$n")" \
      USER="$MOOSEFS_USER" LEAVE_SPACE=64MiB
    moosefs_start_chunkserver "$dir" "$n" || return 1
  done

  local mount
  for mount in node1 node2 node3 check; do
    mkdir -p "$dir/mnt/$mount"
    setsid mfsmount -f "$dir/mnt/$mount" -H "$MOOSEFS_MASTER" -o "$moosefs_mount_options" \
      >>"$dir/logs/mount-$mount.log" 2>&1 &
    cluster_note "$dir" "CLUSTER_MOUNT_${mount^^}_PID=$!"
    cluster_note "$dir" "CLUSTER_MOUNTS+=' $dir/mnt/$mount'"
    cluster_wait 30 mountpoint -q "$dir/mnt/$mount" ||
      { cluster_fail "$dir/mnt/$mount was not mounted within 30 s"; return 1; }
  done
  # New files and folders take the goal of the folder they are made in.
  mfssetgoal -r "$MOOSEFS_GOAL" "$dir/mnt/check" >/dev/null &&
    mfssettrashtime -r 0 "$dir/mnt/check" >/dev/null ||
    { cluster_fail "could not set the goal $MOOSEFS_GOAL"; return 1; }
  cluster_front_up "$dir"
}

# The master's machine is lost: a new master from the metalogger's copy, as
# an operator starts one on the metalogger's machine. The metalogger stops
# (its folder is the new master's), its files go to DIR/moosefs/restored,
# and mfsmaster -a applies their change logs; the new master takes the
# master's address, and the chunkservers and mounts find it there by
# themselves.
moosefs_master_from_metalogger() {
  local dir=$1 fs=$1/moosefs line
  for line in $(grep '^MOOSEFS_METALOGGER_PID=' "$dir/cluster.env"); do
    cluster_stop_process "${line#*=}" mfsmetalogger 10
  done
  mkdir -p "$fs/restored" && cp "$fs/metalogger"/* "$fs/restored/" || return 1
  moosefs_render mfsmaster.cfg.in "$fs/mfsmaster-restored.cfg" DATA="$fs/restored" \
    ADDRESS="$MOOSEFS_MASTER" EXPORTS="$fs/mfsexports.cfg" USER="$MOOSEFS_USER" \
    LOOP="$MOOSEFS_LOOP" REPLICATIONS_DELAY=0
  setsid mfsmaster -a -f -c "$fs/mfsmaster-restored.cfg" start >>"$fs/master.log" 2>&1 &
  cluster_note "$dir" "MOOSEFS_MASTER_PID=$!"
  MOOSEFS_MASTER_PID=$!
  cluster_wait 30 bash -c "ss -Hltn 'sport = :9421' | grep -q ." ||
    cluster_fail "the master from the metalogger's copy did not listen within 30 s"
}

moosefs_down() {
  local dir=$1
  [ -f "$dir/cluster.env" ] || return 0
  local daemons
  daemons=$(grep -E '^MOOSEFS_(CS[0-9]|METALOGGER|MASTER)_PID=' "$dir/cluster.env")
  # The instances, HAProxy and the mounts, as cluster.sh stops them.
  cluster_down "$dir"
  (
    set +e
    local line pid
    for line in $(grep -E '^MOOSEFS_CS' <<<"$daemons") $(grep METALOGGER <<<"$daemons"); do
      pid=${line#*=}
      cluster_stop_process "$pid" "$([[ $line == MOOSEFS_CS* ]] && echo mfschunkserver || echo mfsmetalogger)" 10
    done
    # The master writes its metadata out as it stops.
    for line in $(grep -E '^MOOSEFS_MASTER' <<<"$daemons"); do
      cluster_stop_process "${line#*=}" mfsmaster 30
    done
    rm -rf "$dir/moosefs"
  )
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  command=${1:-}
  case "$command" in
    up)
      [ $# -eq 2 ] || { echo "usage: $0 up DIR" >&2; exit 2; }
      cluster_build
      trap 'moosefs_down "$2"; exit 1' INT TERM
      moosefs_up "$2" || { moosefs_down "$2"; exit 1; }
      trap - INT TERM
      ;;
    down)
      [ $# -eq 2 ] || { echo "usage: $0 down DIR" >&2; exit 2; }
      moosefs_down "$2"
      ;;
    run)
      cluster_build
      if [ $# -ge 2 ]; then
        dir=$2
        mkdir -p "$dir"
      else
        dir=$(mktemp -d /tmp/upload-moosefs.XXXXXX)
      fi
      dir=$(cd "$dir" && pwd)
      rm -f "$dir/ready"
      sandbox_start "$0" run-inside "$dir"
      # Ctrl-C reaches the sandbox's first process too, which tears down;
      # SIGTERM is passed on to it.
      trap ':' INT
      trap 'first=$(sandbox_first) && kill -TERM "$first"' TERM
      cluster_wait 300 bash -c "[ -e '$dir/ready' ] || ! kill -0 $sandbox_pid" || true
      if [ -e "$dir/ready" ]; then
        # shellcheck disable=SC1091
        source "$dir/cluster.env"
        echo "Upload from inside the sandbox: nsenter --target $(sandbox_first) --net --mount" \
          "$(cd "$(dirname "$UPLOAD_SERVERD")" && pwd)/client/upload-client --host $CLUSTER_HOST" \
          "--port $CLUSTER_PORT /absolute/path/of/FILE..."
        echo "Files land in $dir/mnt/check/uploads, seen from inside the sandbox" \
          "(nsenter --target $(sandbox_first) --mount ls ...); Ctrl-C stops everything."
      fi
      status=0
      while kill -0 "$sandbox_pid" 2>/dev/null; do
        wait "$sandbox_pid" && status=0 || status=$?
      done
      [ $# -ge 2 ] || rm -rf "$dir"
      exit "$status"
      ;;
    run-inside)
      dir=$2
      sandbox_setup "$MOOSEFS_MASTER" $MOOSEFS_CHUNKSERVERS
      trap 'moosefs_down "$dir"; rm -f "$dir/ready"' EXIT
      trap 'exit 0' INT TERM
      moosefs_up "$dir"
      touch "$dir/ready"
      while :; do sleep 1; done
      ;;
    *)
      echo "usage: $0 run [DIR] | up DIR | down DIR" >&2
      exit 2
      ;;
  esac
fi
