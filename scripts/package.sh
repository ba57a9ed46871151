#!/usr/bin/env bash
# Builds the Debian packages upload-server and upload-server-window with
# Debian's own tooling (debian/, dh with CMake, dpkg-buildpackage -us -uc -b).
# What the build needs comes from debian/control itself: when anything is
# missing, "apt-get build-dep" on the copied source installs build-essential
# and every Build-Depends (as root, or with sudo). The source is copied to
# build/package/src first, so the build leaves the tree alone, and the .deb
# files land in build/package/:
#
#   scripts/package.sh          # build/package/upload-server_VERSION_ARCH.deb and
#                               # build/package/upload-server-window_VERSION_ARCH.deb
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

out=$top/build/package
rm -rf "$out/src"
mkdir -p "$out/src"
rm -f "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes
# Everything but the build folders and git's own files.
tar -C "$top" --exclude=./build --exclude=./.git --exclude=./.cache -cf - . | tar -C "$out/src" -xf -

cd "$out/src"
# dpkg-checkbuilddeps (dpkg-dev) is itself part of build-essential.
if ! { command -v dpkg-checkbuilddeps >/dev/null && dpkg-checkbuilddeps 2>/dev/null; }; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing build-essential and the build dependencies of debian/control"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq --no-install-recommends ./
fi
dpkg-checkbuilddeps
# As many compilers at once as scripts/build.sh runs.
DEB_BUILD_OPTIONS="parallel=${UPLOAD_JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b
cd "$out"
ls -1 "$out"/*.deb
