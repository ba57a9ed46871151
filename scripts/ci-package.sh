#!/usr/bin/env bash
# CI stage: the Debian packages (docs/packaging.md).
#  1. builds upload-server and upload-server-window with scripts/package.sh in
#     a fresh Debian 12 root made with debootstrap from the configured apt
#     sources, so that the build needs nothing this machine happens to have;
#  2. lintian: no errors and no warnings; the man pages: upload-serverd(8)
#     lists the options an operator uses, upload-server.conf(5) every setting;
#  3. systemd-analyze verify on the unit as the package installs it, and
#     systemd-analyze security --offline=true, which must rate it below 2.0;
#  4. in another fresh root: installs upload-server with apt-get, runs the
#     service as its unit would (as its user, with only its folders writable,
#     loopback only), uploads with the installed client, stops it, upgrades it
#     over itself, removes and purges it (scripts/package-chroot-test.sh);
#  5. in a third fresh root that boots with systemd-nspawn (its own network):
#     the service under systemd, with every restriction of its unit, enabled
#     at boot, ready once it listens, uploads, a failed hook recorded, the
#     alias upload-server.service, a reload with a bad setting that fails and
#     keeps the server, README.Debian's TLS steps (an authority, the server's
#     and a client's pairs, a revocation list, their owners and modes, the
#     settings, the first upload; the list issued again, a client revoked and
#     refused by name), the steps of README.Debian that move the upload root,
#     its re-run of the failed hooks, the failures file rotated, a hook's mv
#     into a ReadWritePaths= folder (a copy) and within one folder's mount (a
#     rename), an upgrade with a bad setting that says why, a start with one
#     that is not retried, a clean stop.
# The debootstrap root is made once and kept in build/package/debootstrap,
# what apt downloads into the roots in build/package/apt-archives and the
# compiler's results in build/package/ccache; each root starts from a copy of
# the debootstrap root. The test's mounts and processes live in
# namespaces of their own that end with it, however the stage ends. Where
# debootstrap cannot run (not root, or no namespaces) the packages are built
# on this machine and steps 4 and 5 are skipped, with a message; step 5 alone
# is skipped where systemd-nspawn cannot boot a root.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

# systemd-analyze security rates 0 (safe) to 10; "OK" is below 2.0.
security_limit=2.0
suite=bookworm

scripts/deps.sh lintian debootstrap systemd systemd-container man-db iproute2 util-linux procps

out=$top/build/package
work=$out/test
buildroot=$work/build
root=$work/root
booted=$work/booted
cache=$out/debootstrap
archives=$out/apt-archives
ccache=$out/ccache
machine=upload-server-ci-$$
nspawn_pid=""
nspawn_run_existed=$([ -e /run/systemd/nspawn ] && echo 1 || true)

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
  if [ -d "$work" ]; then unmount_below "$work"; fi
  # A failed run leaves its roots for a look; the next run starts afresh.
  if [ "$status" = 0 ]; then rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT

unmount_below "$work"
rm -rf "$work" && mkdir -p "$work"

isolated=1
if [ "$(id -u)" != 0 ] || ! unshare --mount --pid --net --fork true 2>/dev/null; then
  isolated=""
fi

if [ -n "$isolated" ]; then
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
  mkdir -p "$archives/partial" "$ccache"
fi

# A fresh root in $1: the cached one with the configured apt sources.
fresh_root() {
  echo "ci-package: a fresh $suite root"
  cp -a "$cache" "$1"
  printf '%s\n' "$sources" >"$1/etc/apt/sources.list"
  cp /etc/resolv.conf "$1/etc/resolv.conf"
  # No terminal for dpkg, no fsync after each file (a root that a crash
  # would throw away anyway), no services started while installing, and no
  # rebuilt index of man pages after each installation.
  echo 'Dpkg::Use-Pty "0";' >"$1/etc/apt/apt.conf.d/90ci-package"
  echo force-unsafe-io >"$1/etc/dpkg/dpkg.cfg.d/90ci-package"
  printf '#!/bin/sh\nexit 101\n' >"$1/usr/sbin/policy-rc.d"
  chmod +x "$1/usr/sbin/policy-rc.d"
  echo 'man-db man-db/auto-update boolean false' | chroot "$1" debconf-set-selections
  mkdir -p "$1/ci"
}
# ... with the packages and the test script.
fresh_test_root() {
  fresh_root "$1"
  mkdir -p "$1/ci/debs"
  cp "${debs[@]}" "$1/ci/debs/"
  cp scripts/package-chroot-test.sh "$1/ci/"
  chmod -R a+rX "$1/ci"
}

# Runs a command for the root $2 in new mount and PID namespaces, for at most
# $1 seconds: its mounts and every process it starts end with it.
in_root() {
  local seconds=$1 dir=$2
  shift 2
  timeout --kill-after=10 "$seconds" unshare --mount --pid --fork --kill-child \
    --mount-proc="$dir/proc" "$@"
}
# Runs $3... in the root $2 with chroot, as in_root, with apt's downloads
# shared between the roots, and the compiler cache where the root has /ci/ccache.
in_chroot() {
  local seconds=$1 dir=$2
  shift 2
  in_root "$seconds" "$dir" sh -ec 'mount --bind "$1" "$3/var/cache/apt/archives"
    if [ -d "$3/ci/ccache" ]; then mount --bind "$2" "$3/ci/ccache"; fi
    shift 2; exec chroot "$@"' sh "$archives" "$ccache" "$dir" "$@"
}

rm -f "$out"/*.deb
if [ -n "$isolated" ]; then
  echo "ci-package: scripts/package.sh in a fresh root"
  fresh_root "$buildroot"
  mkdir -p "$buildroot/ci/src" "$buildroot/ci/ccache"
  tar -C "$top" --exclude=./build --exclude=./.git --exclude=./.cache -cf - . |
    tar -C "$buildroot/ci/src" -xf -
  # ccache is no build dependency: it only keeps the compiler's results for
  # the next run (build/package/ccache).
  in_chroot 2400 "$buildroot" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
    HOME=/root UPLOAD_JOBS="${UPLOAD_JOBS:-}" CMAKE_CXX_COMPILER_LAUNCHER=ccache \
    CCACHE_DIR=/ci/ccache CCACHE_MAXSIZE=2G DEBIAN_FRONTEND=noninteractive sh -ec '
      apt-get update -qq
      apt-get install -y -qq --no-install-recommends ccache >/dev/null
      /ci/src/scripts/package.sh'
  cp "$buildroot"/ci/src/build/package/*.deb "$out/"
  rm -rf "$buildroot"
else
  echo "ci-package: building on this machine: a fresh root needs root and mount, PID and" \
    "network namespaces, which this machine does not allow"
  scripts/package.sh
fi
debs=("$out"/upload-server_*.deb "$out"/upload-server-window_*.deb)

echo "ci-package: lintian"
lintian --allow-root --fail-on error,warning --info "${debs[@]}"

echo "ci-package: man pages"
mkdir -p "$work/extract"
dpkg-deb -x "${debs[0]}" "$work/extract"
man=$work/extract/usr/share/man
serverd_page=$(zcat "$man/man8/upload-serverd.8.gz" | sed 's/\\-/-/g')
for option in --config --port --root --check-config --rerun-failed-hooks --since --version; do
  grep -q -- "$option" <<<"$serverd_page" || { echo "ci-package: upload-serverd(8) lacks $option" >&2; exit 1; }
done
# Every key of the README's settings table, and those it does not show yet.
conf_page=$(zcat "$man/man5/upload-server.conf.5.gz")
keys=$(awk '/^## Settings/ { on = 1; next } /^## / { on = 0 }
  on && /^\| `[A-Za-z]+` \|/ { gsub(/[|` ]/, "", $2); print $2 }' FS='|' README.md)
[ -n "$keys" ] || { echo "ci-package: no settings table in README.md" >&2; exit 1; }
for key in $keys UploadHookFailures Durability; do
  grep -q "^\.BI $key= " <<<"$conf_page" || { echo "ci-package: upload-server.conf(5) lacks $key" >&2; exit 1; }
done

echo "ci-package: systemd-analyze verify and security"
unit=$work/extract/lib/systemd/system/upload-serverd.service
# verify looks for ExecStart's program and the man pages on this machine: the
# package's own stand in for them, in a mount namespace of this command only.
unshare --mount sh -ec 'mount --bind "$1/usr/sbin" /usr/sbin
  mount --bind "$1/usr/share/man/man8" /usr/share/man/man8
  mount --bind "$1/usr/share/man/man5" /usr/share/man/man5
  systemd-analyze verify "$2"' sh "$work/extract" "$unit"
security=$(systemd-analyze security --offline=true "$unit" | tail -n 1)
echo "$security"
exposure=$(sed -n 's/.*Overall exposure level for upload-serverd.service: \([0-9.]*\).*/\1/p' <<<"$security")
[ -n "$exposure" ] || { echo "ci-package: no exposure level in: $security" >&2; exit 1; }
if ! awk -v e="$exposure" -v l="$security_limit" 'BEGIN { exit !(e < l) }'; then
  echo "ci-package: the unit's exposure $exposure is not below $security_limit" >&2
  exit 1
fi

if [ -z "$isolated" ]; then
  echo "ci-package: SKIPPED the install test: debootstrap and the test's namespaces need root" \
    "and mount, PID and network namespaces, which this machine does not allow"
  exit 0
fi

fresh_test_root "$root"
in_chroot 900 "$root" /ci/package-chroot-test.sh install /ci/debs

# The service's run: no network but loopback (the packaged port 60606 is free
# there), and the root read-only but for the service's folders and a private
# /tmp, as ProtectSystem=strict, ReadWritePaths=, StateDirectory= and
# PrivateTmp= have it.
in_root 180 "$root" --net sh -ec '
  ip link set lo up
  mount --rbind "$1" "$1"
  for dir in /srv/upload-server /var/log/upload-server /var/lib/upload-server; do
    mount --bind "$1$dir" "$1$dir"
  done
  mount -t tmpfs tmpfs "$1/tmp"
  mount -o remount,bind,ro "$1"
  exec chroot "$1" /ci/package-chroot-test.sh serve' sh "$root"

in_chroot 600 "$root" /ci/package-chroot-test.sh lifecycle /ci/debs
rm -rf "$root"

# The service under systemd itself, in a root that boots.
fresh_test_root "$booted"
in_chroot 900 "$booted" /ci/package-chroot-test.sh boot-root /ci/debs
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
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 /ci/package-chroot-test.sh unit
fi
stop_container
echo "ci-package: passed"
