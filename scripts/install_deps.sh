#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-thread-dev libboost-filesystem-dev libboost-system-dev
  libboost-regex-dev libboost-date-time-dev
  libcrypto++-dev libssl-dev openssl libxml2-dev zlib1g-dev gzip
  libwxgtk3.2-dev libwxgtk-webview3.2-dev libminiupnpc-dev
  binutils zip unzip mktorrent aria2 opentracker
  xdg-utils libglib2.0-bin dbus-bin
  xvfb xauth xdotool x11-utils libx11-dev
  dante-server tinyproxy microsocks curl python3-pyftpdlib
  python3
  librsvg2-bin desktop-file-utils fonts-noto-cjk libglib2.0-dev iproute2
  lighttpd lighttpd-mod-openssl
  chromium
  python3-libtorrent util-linux
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
