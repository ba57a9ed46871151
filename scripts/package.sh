#!/usr/bin/env bash
# Builds the Debian packages upload-server and upload-server-window with
# Debian's own tooling (debian/, dh with CMake, dpkg-buildpackage -us -uc -b),
# after installing what the build needs. The source is copied to
# build/package/src first, so the build leaves the tree alone, and the .deb
# files land in build/package/:
#
#   scripts/package.sh          # build/package/upload-server_VERSION_ARCH.deb and
#                               # build/package/upload-server-window_VERSION_ARCH.deb
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

# The build dependencies of debian/control, and the tools that build packages.
scripts/deps.sh dpkg-dev debhelper fakeroot help2man pkgconf libsystemd-dev \
  zlib1g-dev libsimpleini-dev libcli11-dev qt6-base-dev

out=$top/build/package
rm -rf "$out/src"
mkdir -p "$out/src"
rm -f "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes
# Everything but the build folders and git's own files.
tar -C "$top" --exclude=./build --exclude=./.git --exclude=./.cache -cf - . | tar -C "$out/src" -xf -

cd "$out/src"
dpkg-checkbuilddeps
# As many compilers at once as scripts/build.sh runs.
DEB_BUILD_OPTIONS="parallel=${UPLOAD_JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b
cd "$out"
ls -1 "$out"/*.deb
