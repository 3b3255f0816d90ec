#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Host builds with g++ and clang++, warnings as errors, and the whole test suite on each.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
zarn_apt_install "${ZARN_HOST_PACKAGES[@]}"
for preset in gcc clang; do
	cmake --preset "$preset" >/dev/null
	cmake --build --preset "$preset" -j "$(zarn_jobs)"
	ctest --preset "$preset" -j "$(zarn_jobs)" --output-on-failure
done
