#!/usr/bin/env bash
# Three upload-serverd instances behind HAProxy on one GlusterFS volume, all on
# this machine, for trying the deployment of docs/cluster.md, "More than one machine"
# and for testing it (scripts/ci-cluster.sh). Loopback addresses only.
#
#   cluster.sh run [DIR]   bring it up, wait for Ctrl-C (or SIGTERM), tear it down
#   cluster.sh up DIR      bring it up; state, configuration and logs in DIR
#   cluster.sh down DIR    tear down what "up DIR" started
#
# What "up" builds, in DIR:
#   - glusterd: the running one, or one started here (and stopped again by
#     "down", which then also removes the state and logs it created);
#   - a volume of three bricks (DIR/bricks/b1..b3; replica 3, as three nodes
#     would have it) with performance.stat-prefetch off and
#     performance.flush-behind off (glusterfs.md says why);
#   - four FUSE mounts with attribute-timeout=0,entry-timeout=0: DIR/mnt/node1..3
#     standing in for three nodes, and DIR/mnt/check for checking files;
#   - upload-serverd on each node mount (DIR/node1..3: config.ini, transfer.log),
#     UploadRoot = DIR/mnt/nodeN/uploads;
#   - HAProxy (DIR/haproxy.cfg) taking clients on 127.0.0.1, speaking to the
#     instances from 127.0.0.3, its runtime API on 127.0.0.1.
# DIR/cluster.env then holds the addresses and process ids (shell variables),
# and CLUSTER_BRICK1..3, the folders that the bricks keep the files in.
#
# The instances and HAProxy are brought up and down apart from the storage
# (cluster_front_up, cluster_down), so that another shared file system's
# script (deploy/moosefs/moosefs.sh) mounts DIR/mnt/node1..3 and check in its
# own way and puts the same instances and balancer on them.
#
# Each process runs in a session of its own (setsid), so that Ctrl-C reaches
# only this script, which then stops them in order: the volume can only be
# deleted while glusterd runs.
#
# "down" stops only processes that "up" started, by their ids, unmounts the
# mounts, stops and deletes the volume and removes the bricks; "up" does the
# same itself when it fails half-way. It can be sourced by a script (a shell
# without job control): cluster_up DIR and cluster_down DIR then run in that
# shell, whose children the processes stay, and the script calls
# cluster_down however it ends (a trap on EXIT).
#
# Environment:
#   UPLOAD_SERVERD          the server program (default: build/rel-cluster/upload-serverd,
#                           which "run" and "up" build when it is missing)
#   CLUSTER_PROXY_PROTOCOL  1 (default): HAProxy sends PROXY v2 (send-proxy-v2,
#                           check-send-proxy) and the instances trust it
#                           (ProxyProtocolFrom); 0: plain TCP
#   CLUSTER_TRANSFER_LOG    1 (default): each instance writes DIR/nodeN/transfer.log
#                           (TransferLog); 0: none
#   CLUSTER_METRICS_BASE    a port: instance N's metrics listener (and /healthz) on
#                           127.0.0.1:BASE+N; unset (default): none
#   CLUSTER_ARBITER         1: replica 3 arbiter 1, the third brick an
#                           arbiter that keeps names and metadata but no
#                           data; 0 (default): three whole copies
#   CLUSTER_BRICK_FS        xfs: each brick on an XFS file system of its own,
#                           an image of CLUSTER_BRICK_SIZE (default 2G, sparse)
#                           in DIR/images mounted through a loop device (as on
#                           nodes, where a brick is a disk of its own); empty
#                           (default): folders of the file system DIR is on
#   CLUSTER_TLS             1: a second frontend where HAProxy ends TLS with
#                           client certificates (haproxy-tls.cfg.in) and names
#                           each client to the instances (send-proxy-v2-ssl-cn),
#                           which hold it to its own folder (ClientFolders=yes);
#                           needs CLUSTER_PROXY_PROTOCOL=1. A test authority
#                           and certificates are made with openssl in DIR/tls:
#                           ca.pem (HAProxy's and the clients' authority),
#                           alice.pem/.key and bob.pem/.key (clients, CN alice
#                           and bob). 0 (default): none

cluster_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cluster_repo=$(cd "$cluster_here/../.." && pwd)

: "${CLUSTER_PROXY_PROTOCOL:=1}"
: "${CLUSTER_TRANSFER_LOG:=1}"
: "${CLUSTER_TLS:=0}"
: "${CLUSTER_METRICS_BASE:=}"
: "${CLUSTER_ARBITER:=0}"
: "${CLUSTER_BRICK_FS:=}"
: "${CLUSTER_BRICK_SIZE:=2G}"
: "${UPLOAD_SERVERD:=$cluster_repo/build/rel-cluster/upload-serverd}"

# Clients connect here (and come from 127.0.0.1); the balancer speaks to the
# instances from an address of its own, so that an instance can tell the
# client's address from the balancer's.
cluster_client_address=127.0.0.1
cluster_source=127.0.0.3

cluster_say() { echo "cluster: $*" >&2; }
cluster_fail() {
  cluster_say "$*"
  return 1
}

# Waits up to $1 seconds for the command after it to succeed.
cluster_wait() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# A TCP port on which nothing on this machine listens.
cluster_free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 30000))
    if [ -z "$(ss -Htan "( sport = :$port or dport = :$port )")" ]; then
      echo "$port"
      return 0
    fi
  done
  cluster_fail "no free port found"
}

# True when process $1 runs and its command name is $2: a process id that
# was reused by another program is never signalled.
cluster_is() {
  [ -n "$1" ] && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = "$2" ] &&
    ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null
}

# Stops process $1 (named $2): SIGTERM, then SIGKILL after $3 seconds.
cluster_stop_process() {
  local pid=$1 name=$2 grace=${3:-10}
  if ! cluster_is "$pid" "$name"; then
    [ -z "$pid" ] || wait "$pid" 2>/dev/null || true  # reaps a child that has ended
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  if ! cluster_wait "$grace" bash -c "! grep -qs . /proc/$pid/comm || grep -q '^State:.*Z' /proc/$pid/status"; then
    cluster_say "$name ($pid) did not stop within $grace s: killed"
    kill -KILL "$pid" 2>/dev/null || true
    cluster_wait 5 bash -c "! grep -qs . /proc/$pid/comm || grep -q '^State:.*Z' /proc/$pid/status" || true
  fi
  wait "$pid" 2>/dev/null || true  # reaps it when it is a child of this shell
}

# Records a line of state for "down".
cluster_note() { echo "$2" >>"$1/cluster.env"; }

# The names of the state that cluster.env files hold (this script's and
# moosefs.sh's), as opposed to the settings above.
cluster_state_names='^(CLUSTER_(DIR|GLUSTERD_PID|VOLUME|VOLUME_PIDS|MOUNTS|MOUNT_PROGRAM|MOUNT_[A-Z0-9]+_PID|NODE[0-9]_(PID|PORT)|HAPROXY_PID|HOST|PORT|STATS_PORT|TLS_PORT|BRICK[0-9]|BRICK_MOUNTS|IMAGES)|MOOSEFS_[A-Z0-9]+_PID)$'

# Forgets, in this shell, the state of the cluster it read last, before a
# cluster.env is read: a script that brings up one cluster after another
# would otherwise add the new one's lists (CLUSTER_MOUNTS+=...) to the old
# one's, and take the old one's volume for the new one's.
cluster_forget() {
  local name
  for name in $(compgen -v | grep -E "$cluster_state_names"); do unset "$name"; done
}

# One request to HAProxy's runtime API; its answer on standard output.
cluster_haproxy() {
  local port=${CLUSTER_STATS_PORT:?}
  timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0" && printf "%s\n" "$1" >&3 && cat <&3' \
    "$port" "$1"
}

# The health of HAProxy's server $1 (node1..node3): UP, DOWN, MAINT, ...
cluster_server_status() {
  cluster_haproxy "show stat" | awk -F, -v s="$1" '$1 == "upload_servers" && $2 == s { print $18 }'
}

cluster_all_up() {
  local n
  for n in 1 2 3; do
    [ "$(cluster_server_status "node$n")" = UP ] || return 1
  done
}

cluster_render_instance() {  # dir node port
  local dir=$1 n=$2 port=$3
  local drop=()
  [ "$CLUSTER_PROXY_PROTOCOL" = 1 ] || drop+=(-e '/^ProxyProtocolFrom=/d')
  [ "$CLUSTER_TRANSFER_LOG" = 1 ] || drop+=(-e '/^TransferLog=/d')
  [ "$CLUSTER_TLS" = 1 ] || drop+=(-e '/^ClientFolders=/d')
  sed -e "s|@LISTEN_ADDRESS@|127.0.0.1|" -e "s|@PORT@|$port|" -e "s|@UPLOAD_ROOT@|$dir/mnt/node$n/uploads|" \
    -e "s|@BALANCER@|$cluster_source|" -e "s|@TRANSFER_LOG@|$dir/node$n/transfer.log|" \
    "${drop[@]}" "$cluster_here/config.ini.in" >"$dir/node$n/config.ini"
  [ -z "$CLUSTER_METRICS_BASE" ] ||
    echo "MetricsListen=127.0.0.1:$((CLUSTER_METRICS_BASE + n))" >>"$dir/node$n/config.ini"
}

# A key and a certificate signed by the test authority of $1: $1/$2.key and
# $1/$2.pem, for subject $3 with the extensions $4 (lines of an extfile).
cluster_sign() {
  local tls=$1 name=$2
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tls/$name.key" \
    -out "$tls/$name.csr" -subj "$3" 2>/dev/null &&
    printf '%s\n' "$4" >"$tls/$name.ext" &&
    openssl x509 -req -in "$tls/$name.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
      -set_serial "$((RANDOM * 32768 + RANDOM))" -days 2 -extfile "$tls/$name.ext" \
      -out "$tls/$name.pem" 2>/dev/null
}

# The test authority and certificates of the TLS variant, made at run time in
# $1/tls (never kept): HAProxy's for the client address, alice's and bob's.
cluster_make_tls() {
  local tls=$1/tls
  mkdir -p "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tls/ca.key" \
    -out "$tls/ca.pem" -subj "/CN=upload cluster test authority" -days 2 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null &&
    cluster_sign "$tls" haproxy "/CN=$cluster_client_address" \
      "subjectAltName=IP:$cluster_client_address
extendedKeyUsage=serverAuth" &&
    cat "$tls/haproxy.pem" "$tls/haproxy.key" >"$tls/haproxy-bundle.pem" &&
    cluster_sign "$tls" alice "/CN=alice" "extendedKeyUsage=clientAuth" &&
    cluster_sign "$tls" bob "/CN=bob" "extendedKeyUsage=clientAuth"
}

# Starts instance $2 on port $3 (0: any) and records its pid and port.
cluster_start_instance() {
  local dir=$1 n=$2 port=$3
  local started
  started=$(grep -c '^listening on' "$dir/node$n/stdout.log" 2>/dev/null || true)
  started=${started:-0}
  setsid "$UPLOAD_SERVERD" --config "$dir/node$n/config.ini" --port "$port" \
    >>"$dir/node$n/stdout.log" 2>>"$dir/node$n/stderr.log" &
  local pid=$!
  cluster_note "$dir" "CLUSTER_NODE${n}_PID=$pid"
  eval "CLUSTER_NODE${n}_PID=$pid"
  local listening="[ \$(grep -c '^listening on' '$dir/node$n/stdout.log') -gt $started ] || ! kill -0 $pid"
  cluster_wait 20 bash -c "$listening" || cluster_fail "node$n did not start listening within 20 s"
  local line
  line=$(grep '^listening on' "$dir/node$n/stdout.log" | tail -n +$((started + 1)) | tail -n 1)
  if [ -z "$line" ]; then
    cat "$dir/node$n/stderr.log" >&2
    cluster_fail "node$n did not start"
    return 1
  fi
  port=$(sed -E 's/^listening on [^ ]*:([0-9]+).*/\1/' <<<"$line")
  cluster_note "$dir" "CLUSTER_NODE${n}_PORT=$port"
  eval "CLUSTER_NODE${n}_PORT=$port"
}

# The process ids of the volume's bricks and self-heal daemon, from the pid
# files glusterd keeps.
cluster_volume_pids() {
  cat /run/gluster/vols/"$1"/*.pid /run/gluster/shd/"$1"/*.pid 2>/dev/null || true
}

# The files and folders of glusterd's state, run and log folders.
cluster_gluster_files() {
  find /var/lib/glusterd /run/gluster /var/log/glusterfs 2>/dev/null | LC_ALL=C sort
}

cluster_up() {
  local dir=$1
  [ -n "$dir" ] || cluster_fail "usage: cluster_up DIR" || return 1
  mkdir -p "$dir" && dir=$(cd "$dir" && pwd)
  [ ! -e "$dir/cluster.env" ] || cluster_fail "$dir holds a cluster already (cluster.sh down $dir)" ||
    return 1
  local tool
  for tool in glusterd gluster glusterfs haproxy mountpoint ss flock; do
    command -v "$tool" >/dev/null || cluster_fail "$tool is missing" || return 1
  done
  if [ "$CLUSTER_TLS" = 1 ]; then
    command -v openssl >/dev/null || cluster_fail "openssl is missing" || return 1
    [ "$CLUSTER_PROXY_PROTOCOL" = 1 ] ||
      cluster_fail "CLUSTER_TLS=1 needs CLUSTER_PROXY_PROTOCOL=1" || return 1
  fi
  [ -x "$UPLOAD_SERVERD" ] || cluster_fail "no server program at $UPLOAD_SERVERD" || return 1
  [ -c /dev/fuse ] || cluster_fail "no /dev/fuse: FUSE is not available" || return 1
  # glusterd refuses 127.0.0.1 and localhost as a brick's host; the
  # machine's name does when it stands for a loopback address.
  local host
  host=$(hostname)
  getent ahostsv4 "$host" | awk '{ print $1 }' | grep -qv '^127\.' &&
    { cluster_fail "$host must resolve to a loopback address only (/etc/hosts)"; return 1; }
  getent ahostsv4 "$host" | grep -q '^127\.' ||
    { cluster_fail "$host does not resolve to a loopback address"; return 1; }

  if [ "$CLUSTER_BRICK_FS" = xfs ]; then
    for tool in mkfs.xfs losetup; do
      command -v "$tool" >/dev/null || cluster_fail "$tool is missing" || return 1
    done
  fi

  mkdir -p "$dir/logs" "$dir/bricks" "$dir/mnt"
  : >"$dir/cluster.env"
  cluster_note "$dir" "CLUSTER_DIR=$dir"

  # glusterd: the one that runs, or one of our own. The files are listed
  # first: even the question leaves a log file behind.
  cluster_gluster_files >"$dir/gluster-files-before"
  if timeout 10 gluster --mode=script volume list >/dev/null 2>&1; then
    cluster_say "using the running glusterd"
  else
    setsid glusterd -N -l "$dir/logs/glusterd.log" >>"$dir/logs/glusterd.out" 2>&1 &
    cluster_note "$dir" "CLUSTER_GLUSTERD_PID=$!"
    cluster_wait 30 timeout 5 gluster --mode=script volume list ||
      { cluster_fail "glusterd did not answer within 30 s"; return 1; }
  fi

  local volume="uploadcluster_$(date +%s)_$RANDOM"
  local bricks=()
  local n brick
  for n in 1 2 3; do
    mkdir -p "$dir/bricks/b$n"
    brick=$dir/bricks/b$n
    if [ "$CLUSTER_BRICK_FS" = xfs ]; then
      # The brick is a folder of the mounted file system, never its root:
      # when the disk is not mounted, the brick is missing rather than a
      # folder of the root file system that fills up.
      mkdir -p "$dir/images"
      truncate -s "$CLUSTER_BRICK_SIZE" "$dir/images/b$n.img" &&
        mkfs.xfs -q -i size=512 "$dir/images/b$n.img" &&
        cluster_note "$dir" "CLUSTER_IMAGES+=' $dir/images/b$n.img'" &&
        mount -o loop "$dir/images/b$n.img" "$brick" &&
        cluster_note "$dir" "CLUSTER_BRICK_MOUNTS+=' $brick'" ||
        { cluster_fail "could not make and mount the XFS image of brick $n"; return 1; }
      brick=$brick/brick
      mkdir -p "$brick"
    fi
    cluster_note "$dir" "CLUSTER_BRICK$n=$brick"
    bricks+=("$host:$brick")
  done
  cluster_note "$dir" "CLUSTER_VOLUME=$volume"
  local layout=(replica 3)
  [ "$CLUSTER_ARBITER" = 1 ] && layout+=(arbiter 1)
  # force: one machine holds all three replicas (and, without
  # CLUSTER_BRICK_FS, the bricks are folders of the root file system).
  timeout 60 gluster --mode=script volume create "$volume" "${layout[@]}" "${bricks[@]}" force >/dev/null &&
    timeout 30 gluster --mode=script volume set "$volume" performance.stat-prefetch off >/dev/null &&
    timeout 30 gluster --mode=script volume set "$volume" performance.flush-behind off >/dev/null &&
    timeout 60 gluster --mode=script volume start "$volume" >/dev/null ||
    { cluster_fail "could not create and start the volume $volume"; return 1; }
  cluster_note "$dir" "CLUSTER_VOLUME_PIDS='$(cluster_volume_pids "$volume" | tr '\n' ' ')'"

  local mount
  for mount in node1 node2 node3 check; do
    mkdir -p "$dir/mnt/$mount"
    setsid glusterfs -N --volfile-server=127.0.0.1 --volfile-id="$volume" \
      --attribute-timeout=0 --entry-timeout=0 -l "$dir/logs/mount-$mount.log" "$dir/mnt/$mount" \
      >>"$dir/logs/mount-$mount.out" 2>&1 &
    cluster_note "$dir" "CLUSTER_MOUNT_${mount^^}_PID=$!"
    cluster_note "$dir" "CLUSTER_MOUNTS+=' $dir/mnt/$mount'"
    cluster_wait 30 mountpoint -q "$dir/mnt/$mount" ||
      { cluster_fail "$dir/mnt/$mount was not mounted within 30 s"; return 1; }
  done
  cluster_front_up "$dir"
}

# The instances on DIR/mnt/node1..3 and HAProxy before them, once the shared
# file system is mounted there.
cluster_front_up() {
  local dir=$1 n
  for n in 1 2 3; do
    mkdir -p "$dir/node$n"
    cluster_render_instance "$dir" "$n" 0
    cluster_start_instance "$dir" "$n" 0 || return 1
  done

  local listen_port stats_port tls_port=""
  listen_port=$(cluster_free_port) && stats_port=$(cluster_free_port) || return 1
  local templates=("$cluster_here/haproxy.cfg.in")
  if [ "$CLUSTER_TLS" = 1 ]; then
    tls_port=$(cluster_free_port) || return 1
    cluster_make_tls "$dir" || { cluster_fail "openssl could not make the test certificates"; return 1; }
    templates+=("$cluster_here/haproxy-tls.cfg.in")
  fi
  local drop=()
  [ "$CLUSTER_PROXY_PROTOCOL" = 1 ] || drop+=(-e 's/ send-proxy-v2 check-send-proxy$//')
  cat "${templates[@]}" | sed -e "s|@LISTEN@|$cluster_client_address:$listen_port|" -e "s|@SOURCE@|$cluster_source|" \
    -e "s|@NODE1@|127.0.0.1:$CLUSTER_NODE1_PORT|" -e "s|@NODE2@|127.0.0.1:$CLUSTER_NODE2_PORT|" \
    -e "s|@NODE3@|127.0.0.1:$CLUSTER_NODE3_PORT|" -e "s|@STATS@|ipv4@127.0.0.1:$stats_port|" \
    -e "s|@TLS_LISTEN@|$cluster_client_address:$tls_port|" -e "s|@TLS_CERT@|$dir/tls/haproxy-bundle.pem|" \
    -e "s|@TLS_CLIENTS@|$dir/tls/ca.pem|" \
    "${drop[@]}" >"$dir/haproxy.cfg"
  haproxy -q -c -f "$dir/haproxy.cfg" || { cluster_fail "haproxy rejects $dir/haproxy.cfg"; return 1; }
  setsid haproxy -db -f "$dir/haproxy.cfg" >>"$dir/logs/haproxy.log" 2>&1 &
  cluster_note "$dir" "CLUSTER_HAPROXY_PID=$!"
  cluster_note "$dir" "CLUSTER_HOST=$cluster_client_address"
  cluster_note "$dir" "CLUSTER_PORT=$listen_port"
  cluster_note "$dir" "CLUSTER_STATS_PORT=$stats_port"
  [ -z "$tls_port" ] || cluster_note "$dir" "CLUSTER_TLS_PORT=$tls_port"
  CLUSTER_STATS_PORT=$stats_port
  cluster_wait 30 cluster_all_up ||
    { cluster_fail "HAProxy did not see all three instances up within 30 s"; return 1; }
  cluster_forget
  # shellcheck disable=SC1091
  source "$dir/cluster.env"
  cluster_say "up: clients connect to $cluster_client_address:$listen_port (state in $dir)"
}

cluster_down() {
  local dir=$1
  [ -f "$dir/cluster.env" ] || return 0
  (
    set +e
    cluster_forget
    # shellcheck disable=SC1091
    source "$dir/cluster.env"
    cluster_stop_process "${CLUSTER_HAPROXY_PID:-}" haproxy 5
    local n pid mount
    for n in 1 2 3; do
      for pid in $(grep "^CLUSTER_NODE${n}_PID=" "$dir/cluster.env" | cut -d= -f2); do
        cluster_stop_process "$pid" upload-serverd 10
      done
    done
    for mount in ${CLUSTER_MOUNTS:-}; do
      if mountpoint -q "$mount"; then
        cluster_wait 20 umount "$mount" || { cluster_say "$mount is busy: detached"; umount -l "$mount"; }
      fi
    done
    for pid in ${CLUSTER_MOUNT_NODE1_PID:-} ${CLUSTER_MOUNT_NODE2_PID:-} ${CLUSTER_MOUNT_NODE3_PID:-} \
      ${CLUSTER_MOUNT_CHECK_PID:-}; do
      cluster_stop_process "$pid" "${CLUSTER_MOUNT_PROGRAM:-glusterfs}" 5
    done
    if [ -n "${CLUSTER_VOLUME:-}" ]; then
      # Bricks started again (volume start force) have ids of their own.
      CLUSTER_VOLUME_PIDS+=" $(cluster_volume_pids "$CLUSTER_VOLUME" | tr '\n' ' ')"
      # glusterd refuses a second operation while one is under way: a few tries.
      local try
      for try in 1 2 3 4 5; do
        timeout 60 gluster --mode=script volume stop "$CLUSTER_VOLUME" force >"$dir/logs/volume-stop" 2>&1
        timeout 60 gluster --mode=script volume delete "$CLUSTER_VOLUME" >"$dir/logs/volume-delete" 2>&1 &&
          break
        grep -q 'does not exist' "$dir/logs/volume-delete" && break
        [ "$try" -lt 5 ] && sleep 2
      done
      grep -qE 'success|does not exist' "$dir/logs/volume-delete" ||
        cluster_say "could not delete the volume $CLUSTER_VOLUME: $(cat "$dir/logs/volume-delete")"
      for pid in ${CLUSTER_VOLUME_PIDS:-}; do
        cluster_stop_process "$pid" glusterfsd 5
        cluster_stop_process "$pid" glusterfs 5
      done
    fi
    # The bricks' disks, and their loop devices (which a plain umount
    # releases; one left by an earlier failure is detached here).
    for mount in ${CLUSTER_BRICK_MOUNTS:-}; do
      if mountpoint -q "$mount"; then
        cluster_wait 20 umount "$mount" || { cluster_say "$mount is busy: detached"; umount -l "$mount"; }
      fi
    done
    local image loop
    for image in ${CLUSTER_IMAGES:-}; do
      for loop in $(losetup -n -O NAME -j "$image" 2>/dev/null); do losetup -d "$loop"; done
    done
    if [ -n "${CLUSTER_GLUSTERD_PID:-}" ]; then
      cluster_stop_process "$CLUSTER_GLUSTERD_PID" glusterd 10
      # What glusterd created here goes with it: the machine is left as it was.
      if [ -f "$dir/gluster-files-before" ]; then
        cluster_gluster_files | LC_ALL=C comm -13 "$dir/gluster-files-before" - | sort -r |
          while read -r path; do
            if [ -d "$path" ] && [ ! -L "$path" ]; then rmdir "$path"; else rm -f "$path"; fi
          done
      fi
    elif [ -n "${CLUSTER_VOLUME:-}" ]; then
      # A glusterd that ran before keeps its own logs; those of this volume go.
      local mangled
      mangled=$(echo "$dir/bricks" | sed 's|^/||; s|/|-|g')
      rm -rf /var/log/glusterfs/bricks/"$mangled"-b[123].log /var/log/glusterfs/bricks/"$mangled"-b[123]-brick.log \
        /var/log/glusterfs/gfproxy/"$CLUSTER_VOLUME" /var/log/glusterfs/snaps/"$CLUSTER_VOLUME"
    fi
    rm -rf "$dir/bricks" "$dir/images" "$dir/tls"
    rm -f "$dir/cluster.env"
  )
}

# Builds the server when it is missing (run and up from a fresh checkout).
cluster_build() {
  [ -x "$UPLOAD_SERVERD" ] && return 0
  [ "$UPLOAD_SERVERD" = "$cluster_repo/build/rel-cluster/upload-serverd" ] ||
    cluster_fail "no server program at $UPLOAD_SERVERD" || return 1
  "$cluster_repo/scripts/deps.sh" &&
    "$cluster_repo/scripts/build.sh" cluster upload-serverd upload-client
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  command=${1:-}
  case "$command" in
    up)
      [ $# -eq 2 ] || { echo "usage: $0 up DIR" >&2; exit 2; }
      cluster_build
      trap 'cluster_down "$2"; exit 1' INT TERM
      cluster_up "$2" || { cluster_down "$2"; exit 1; }
      trap - INT TERM
      ;;
    down)
      [ $# -eq 2 ] || { echo "usage: $0 down DIR" >&2; exit 2; }
      cluster_down "$2"
      ;;
    run)
      cluster_build
      if [ $# -ge 2 ]; then
        dir=$2
        trap 'cluster_down "$dir"' EXIT
      else
        dir=$(mktemp -d /tmp/upload-cluster.XXXXXX)
        trap 'cluster_down "$dir"; rm -rf "$dir"' EXIT
      fi
      trap 'exit 0' INT TERM
      cluster_up "$dir"
      echo "Upload with: upload-client --host $CLUSTER_HOST --port $CLUSTER_PORT FILE..."
      [ -z "${CLUSTER_TLS_PORT:-}" ] ||
        echo "or over TLS: upload-client --host $CLUSTER_HOST --port $CLUSTER_TLS_PORT --tls" \
          "--ca $dir/tls/ca.pem --cert $dir/tls/alice.pem --key $dir/tls/alice.key FILE..."
      echo "Files land in $dir/mnt/check/uploads; Ctrl-C stops everything."
      while :; do sleep 1; done
      ;;
    *)
      echo "usage: $0 run [DIR] | up DIR | down DIR" >&2
      exit 2
      ;;
  esac
fi
