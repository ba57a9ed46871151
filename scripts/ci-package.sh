#!/usr/bin/env bash
# CI stage: the Debian packages (README, "Packaging").
#  1. builds upload-server and upload-server-window (scripts/package.sh);
#  2. lintian: no errors and no warnings;
#  3. systemd-analyze verify on the unit as the package installs it, and
#     systemd-analyze security --offline=true, which must rate it below 2.0;
#  4. in a fresh Debian 12 root made with debootstrap from the configured apt
#     sources: installs upload-server with apt-get, runs the service as its
#     unit would (as its user, with only its two folders writable, loopback
#     only), uploads with the installed client, stops it, upgrades it over
#     itself, removes and purges it (scripts/package-chroot-test.sh);
#  5. in a second fresh root that boots with systemd-nspawn (its own network):
#     the service under systemd, with every restriction of its unit, enabled
#     at boot, ready once it listens, uploads, a clean stop.
# The debootstrap root is made once and kept in build/package/debootstrap;
# each run starts from a copy of it. The test's mounts and processes live in
# namespaces of their own that end with it, however the stage ends. Steps 4
# and 5 are skipped, with a message, where debootstrap cannot run (not root,
# or no namespaces), step 5 alone where systemd-nspawn cannot boot a root.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

# The transfer log's lines, its reopening on SIGHUP and its rotation, and the
# upload hook under systemd, are checked once upload-serverd has a transfer
# log (TransferLog) and an upload hook (UploadHook): 1 turns the checks on.
CHECK_TRANSFER_LOG_AND_HOOK=${CHECK_TRANSFER_LOG_AND_HOOK:-0}
# systemd-analyze security rates 0 (safe) to 10; "OK" is below 2.0.
security_limit=2.0
suite=bookworm

scripts/deps.sh lintian debootstrap systemd systemd-container man-db iproute2 util-linux procps
scripts/package.sh

out=$top/build/package
work=$out/test
root=$work/root
booted=$work/booted
cache=$out/debootstrap
machine=upload-server-ci-$$
nspawn_pid=""
nspawn_run_existed=$([ -e /run/systemd/nspawn ] && echo 1 || true)
debs=("$out"/upload-server_*.deb "$out"/upload-server-window_*.deb)

unmount_below() {  # anything left mounted below $1 (only after a crash)
  local target
  for target in $(findmnt -rn -o TARGET | grep -F "$1/" | sort -r || true); do
    umount -l "$target" || true
  done
}
stop_container() {
  [ -n "$nspawn_pid" ] || return 0
  kill -TERM "$nspawn_pid" 2>/dev/null || true  # the container shuts down
  for _ in $(seq 200); do
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$nspawn_pid" 2>/dev/null || true
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=""
  # What systemd-nspawn keeps in /run for the machine.
  rm -rf "/run/systemd/nspawn/propagate/$machine" "/run/systemd/nspawn/unix-export/$machine"
  [ -n "$nspawn_run_existed" ] || rm -rf /run/systemd/nspawn
}
cleanup() {
  local status=$?
  set +e
  stop_container
  if [ -d "$root" ]; then unmount_below "$root"; fi
  if [ -d "$booted" ]; then unmount_below "$booted"; fi
  # A failed run leaves its root for a look; the next run starts afresh.
  if [ "$status" = 0 ]; then rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT

echo "ci-package: lintian"
lintian --allow-root --fail-on error,warning --info "${debs[@]}"

echo "ci-package: systemd-analyze verify and security"
unmount_below "$work"
rm -rf "$work" && mkdir -p "$work/extract"
dpkg-deb -x "${debs[0]}" "$work/extract"
unit=$work/extract/lib/systemd/system/upload-serverd.service
# verify looks for ExecStart's program and the man page on this machine: the
# package's own stand in for them, in a mount namespace of this command only.
unshare --mount sh -ec 'mount --bind "$1/usr/sbin" /usr/sbin
  mount --bind "$1/usr/share/man/man8" /usr/share/man/man8
  systemd-analyze verify "$2"' sh "$work/extract" "$unit"
security=$(systemd-analyze security --offline=true "$unit" | tail -n 1)
echo "$security"
exposure=$(sed -n 's/.*Overall exposure level for upload-serverd.service: \([0-9.]*\).*/\1/p' <<<"$security")
[ -n "$exposure" ] || { echo "ci-package: no exposure level in: $security" >&2; exit 1; }
if ! awk -v e="$exposure" -v l="$security_limit" 'BEGIN { exit !(e < l) }'; then
  echo "ci-package: the unit's exposure $exposure is not below $security_limit" >&2
  exit 1
fi

if [ "$(id -u)" != 0 ] || ! unshare --mount --pid --net --fork true 2>/dev/null; then
  echo "ci-package: SKIPPED the install test: debootstrap and the test's namespaces need root" \
    "and mount, PID and network namespaces, which this machine does not allow"
  exit 0
fi

# The suite's own entries of the configured apt sources; the first is the mirror.
sources=$(apt-get indextargets --format '$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT)' |
  awk -v s="$suite" '$1 == "deb" && ($3 == s || index($3, s "-") == 1) { print "deb " $2 " " $3 " " $4 }' |
  sort -u -k3,3)
mirror=$(awk -v s="$suite" '$3 == s { print $2; exit }' <<<"$sources")
if [ -z "$mirror" ]; then
  echo "ci-package: no $suite entry in the apt sources (apt-get update first)" >&2
  exit 1
fi

if [ ! -f "$cache/.complete" ] || [ "$(cat "$cache/.complete")" != "$mirror" ]; then
  echo "ci-package: debootstrap $suite from $mirror into $cache"
  rm -rf "$cache"
  debootstrap --variant=minbase "$suite" "$cache" "$mirror" >"$out/debootstrap.log" 2>&1 || {
    tail -n 20 "$out/debootstrap.log" >&2
    exit 1
  }
  echo "$mirror" >"$cache/.complete"
fi

# A fresh root in $1: the cached one with the configured apt sources, the
# packages and the test script.
fresh_root() {
  echo "ci-package: a fresh $suite root"
  cp -a "$cache" "$1"
  printf '%s\n' "$sources" >"$1/etc/apt/sources.list"
  cp /etc/resolv.conf "$1/etc/resolv.conf"
  # No terminal for dpkg, and no services started while installing.
  echo 'Dpkg::Use-Pty "0";' >"$1/etc/apt/apt.conf.d/90ci-package"
  printf '#!/bin/sh\nexit 101\n' >"$1/usr/sbin/policy-rc.d"
  chmod +x "$1/usr/sbin/policy-rc.d"
  mkdir -p "$1/ci/debs"
  cp "${debs[@]}" "$1/ci/debs/"
  cp scripts/package-chroot-test.sh "$1/ci/"
  chmod -R a+rX "$1/ci"
}
fresh_root "$root"

# Runs a command for the root $2 in new mount and PID namespaces, for at most
# $1 seconds: its mounts and every process it starts end with it.
in_root() {
  local seconds=$1 dir=$2
  shift 2
  timeout --kill-after=10 "$seconds" unshare --mount --pid --fork --kill-child \
    --mount-proc="$dir/proc" "$@"
}
in_root 900 "$root" chroot "$root" /ci/package-chroot-test.sh install /ci/debs

# The service's run: no network but loopback (the packaged port 60606 is free
# there), and the root read-only but for the upload root, the log folder and a
# private /tmp, as ProtectSystem=strict, ReadWritePaths= and PrivateTmp= have it.
in_root 180 "$root" --net env CHECK_TRANSFER_LOG_AND_HOOK="$CHECK_TRANSFER_LOG_AND_HOOK" sh -ec '
  ip link set lo up
  mount --rbind "$1" "$1"
  mount --bind "$1/srv/upload-server" "$1/srv/upload-server"
  mount --bind "$1/var/log/upload-server" "$1/var/log/upload-server"
  mount -t tmpfs tmpfs "$1/tmp"
  mount -o remount,bind,ro "$1"
  exec chroot "$1" /ci/package-chroot-test.sh serve' sh "$root"

in_root 600 "$root" chroot "$root" /ci/package-chroot-test.sh lifecycle /ci/debs
rm -rf "$root"

# The service under systemd itself, in a root that boots.
fresh_root "$booted"
in_root 900 "$booted" chroot "$booted" /ci/package-chroot-test.sh boot-root /ci/debs
systemd-nspawn --quiet --directory="$booted" --machine="$machine" --boot --register=no \
  --keep-unit --private-network --console=pipe >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
init=""
for _ in $(seq 300); do
  init=$(pgrep -P "$nspawn_pid" -x systemd || true)
  [ -z "$init" ] && kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$init" ]; then
  echo "ci-package: SKIPPED the service under systemd: systemd-nspawn cannot boot a root here:"
  tail -n 5 "$work/nspawn.log"
else
  timeout --kill-after=10 300 nsenter --target="$init" --all \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
    CHECK_TRANSFER_LOG_AND_HOOK="$CHECK_TRANSFER_LOG_AND_HOOK" /ci/package-chroot-test.sh unit
fi
stop_container
echo "ci-package: passed"
