#!/usr/bin/env bash
# Main job on a fresh Debian 12 machine: install what is missing, build, run on the simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
zarn_apt_update
zarn_apt_install "${ZARN_HOST_PACKAGES[@]}"
cmake --preset gcc >/dev/null
cmake --build --preset gcc -j "$(zarn_jobs)"
./build/gcc/examples/zarn_lock_report
