#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Vandrel needs.
# Safe to run again: apt-get skips what is already there.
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
)

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${packages[@]}"
