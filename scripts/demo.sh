#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Main job on a fresh Debian 12 machine: install what is missing, build zarnctl, and run it on the
# simulator's built-in scenario: initialise, tune a DVB-T2 channel, read status, signal and the
# detected parameters. The simulator runs on a virtual clock, so the run itself is instant.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
zarn_apt_update
zarn_apt_install "${ZARN_HOST_PACKAGES[@]}"
cmake --preset gcc >/dev/null
cmake --build --preset gcc --target zarnctl -j "$(zarn_jobs)"
demo=(run init 'tune dvbt2 474MHz 8MHz plp=1' status signal params)
echo "\$ zarnctl run init 'tune dvbt2 474MHz 8MHz plp=1' status signal params"
./build/gcc/tools/zarnctl/zarnctl "${demo[@]}"
