#!/usr/bin/env bash
# Installs the dependencies, builds the programs and shows what they are.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh

build=${VD_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_BUILD_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"

shopt -s nullglob
programs=("$build"/bin/*)
if [ ${#programs[@]} -eq 0 ]; then
  echo "Built the core library and the message catalogue ($build/vdapi/messages/vandl.cat); there is no program to start."
  exit 0
fi
for program in "${programs[@]}"; do
  [ -x "$program" ] && "$program" -v
done
