#!/usr/bin/env bash
# A machine of its own inside this one, for the shared storage on one machine
# (scripts/ci-storage.sh, deploy/moosefs/moosefs.sh run): new network, mount,
# UTS and PID namespaces, so that
#   - glusterd, its bricks and the MooseFS daemons listen on ports and keep
#     state (/var/lib/glusterd, /run, /var/log/glusterfs) that no glusterd of
#     the host sees: two glusterd on one host collide on both;
#   - the MooseFS master and chunkservers get addresses outside 127.0.0.0/8
#     (the chunkservers refuse a master on loopback), on the namespace's own
#     loopback interface, which no packet leaves: the namespace has no other
#     link;
#   - whatever runs there ends with it: when its first process exits, the
#     kernel kills every other one, and its mounts (FUSE, and the bricks'
#     loop-mounted images, whose loop devices a last umount releases) go away
#     with the mount namespace.
#
# Sourced. sandbox_run COMMAND... runs COMMAND as that first process and
# returns its status (sandbox_start COMMAND... in the background); COMMAND
# calls sandbox_setup ADDRESS... before anything else. Needs root, unshare (util-linux) and ip (iproute2).

sandbox_name=upload-storage

# Runs $@ as the first process of new namespaces; --kill-child ends it when
# this shell's unshare is killed.
sandbox_run() {
  unshare --net --mount --uts --pid --fork --kill-child --mount-proc -- "$@"
}
# The same in the background: sandbox_pid is unshare's, and the first
# process's, which takes signals for the sandbox, is sandbox_first (run it
# once the sandbox is up).
sandbox_start() {
  unshare --net --mount --uts --pid --fork --kill-child --mount-proc -- "$@" &
  sandbox_pid=$!
}
sandbox_first() {
  local children
  children=$(cat "/proc/$sandbox_pid/task/$sandbox_pid/children" 2>/dev/null)
  [ -n "$children" ] && echo "${children%% *}"
}

# Inside: private /run, glusterd's state and logs, a host name that resolves
# to 127.0.0.1 only (glusterd names the bricks by it), loopback up, and each
# ADDRESS (an IPv4 address; 10.38.0.1 when none is given) on it. An address
# outside 127.0.0.0/8 is needed even for GlusterFS alone: without one,
# getaddrinfo (AI_ADDRCONFIG) takes IPv4 for not configured and finds no
# address for the host name.
sandbox_setup() {
  [ $# -gt 0 ] || set -- 10.38.0.1
  mount --make-rprivate / &&
    mount -t tmpfs -o mode=0755 tmpfs /run || return 1
  local folder
  for folder in /var/lib/glusterd /var/log/glusterfs; do
    mkdir -p "$folder" && mount -t tmpfs -o mode=0755 tmpfs "$folder" || return 1
  done
  hostname "$sandbox_name" &&
    printf '127.0.0.1 localhost %s\n::1 localhost\n' "$sandbox_name" >/run/sandbox-hosts &&
    mount --bind /run/sandbox-hosts /etc/hosts || return 1
  ip link set lo up || return 1
  local address
  for address in "$@"; do
    ip address add "$address/32" dev lo || return 1
  done
}
