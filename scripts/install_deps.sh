#!/usr/bin/env bash
# Installs the Debian packages that building and running the program need
# ("run") or, by default, those and what the tests add ("test").
# Safe to run again: apt-get skips what is already there.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# What building and running the program needs: the compiler and build tools
# (lld, the faster linker), the libraries it links (GTK's headers for the
# folder chooser's buttons), what the build runs to make the sample package
# (objcopy, rsvg-convert, mktorrent), what the program starts on the desktop
# (xdg-open, gdbus), fonts for its Chinese texts, and the sample's tracker and
# seeder that scripts/run.sh starts beside it (opentracker, aria2, curl).
run_packages=(
  build-essential cmake ninja-build pkg-config git lld
  libboost-thread-dev libboost-filesystem-dev libboost-system-dev
  libboost-regex-dev libboost-date-time-dev
  libcrypto++-dev libssl-dev libxml2-dev zlib1g-dev
  libwxgtk3.2-dev libwxgtk-webview3.2-dev libgtk-3-dev libminiupnpc-dev
  binutils librsvg2-bin mktorrent
  xdg-utils libglib2.0-bin fonts-noto-cjk
  aria2 opentracker curl
)
# What only the tests, the benchmarks and the fuzzers add: GoogleTest and
# Google Benchmark, clang for the fuzzers, a display server and its tools for
# the window tests, and the real programs the tests meet (proxies, HTTP and
# FTP servers, a browser, other BitTorrent clients, network namespaces).
test_packages=(
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl gzip zip unzip dbus-bin
  xvfb xauth xdotool x11-utils libx11-dev libxtst-dev
  dante-server tinyproxy microsocks python3-pyftpdlib python3
  desktop-file-utils libglib2.0-dev iproute2
  lighttpd lighttpd-mod-openssl
  chromium
  python3-libtorrent util-linux
  transmission-daemon transmission-cli
  # scripts/bench_swarm.sh: timing.
  time bc
)
case "${1:-test}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac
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
