#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when any is
# missing. Safe to run again: it installs nothing when all are present.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  zlib1g-dev          # inflating compressed uploads
  libzstd-dev         # zstd uploads, and the client's --compress=zstd
  libisal-dev         # CRC32C of the protocol's chunk and file checks
  libssl-dev openssl  # the TLS port and the client's --tls; openssl makes the tests' certificates
  libsystemd-dev      # sd_notify: upload-serverd tells systemd when it is ready
  libmicrohttpd-dev   # the local HTTP listener of MetricsListen (/metrics, /uploads)
  libcurl4-openssl-dev  # upload-serverd --uploads' GET of that listener
  libcli11-dev        # command-line options
  nlohmann-json3-dev  # reading the hook failures file's JSON lines back
  libgtest-dev libgmock-dev  # tests
  libfuse3-dev fuse3  # the power-cut harness (tests/powercut, scripts/ci-powercut.sh)
  qt6-base-dev        # the operator window
  fonts-arphic-uming  # a Song-style CJK font for the window's Chinese texts
)
# The benchmark (bench/run.sh, and CTest's bench_smoke): its FTP reference and
# the peers it measures beside the server, the tools of its fresh file
# systems, and its charts.
packages+=(
  python3 curl zstd vsftpd lftp nginx openssh-server openssh-client rsync
  e2fsprogs xfsprogs mount python3-matplotlib
)
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
