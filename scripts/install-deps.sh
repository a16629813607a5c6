#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Vandrel needs.
# Safe to run again: when every package is there it asks apt-get nothing.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libtirpc-dev libsqlite3-dev sqlite3 libssl-dev
  munge libmunge-dev
  libmotif-dev libxt-dev libx11-dev libxext-dev libxss-dev
  xvfb xdotool x11-utils
  libc-bin locales passwd procps iproute2
  gdb strace
)

# Everything in place already: nothing to fetch, so no network is needed.
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps.sh: every package is installed."
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"
