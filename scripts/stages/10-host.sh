#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Host builds with g++ and clang++, warnings as errors, and the whole test suite on each.
# Environment: ZARN_HOST_PRESETS  the presets (default "gcc clang"; scripts/test.sh runs each as a
#                                 job of its own)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
zarn_apt_install "${ZARN_HOST_PACKAGES[@]}"
for preset in ${ZARN_HOST_PRESETS:-gcc clang}; do
	zarn_step "configure $preset" cmake --preset "$preset" "${ZARN_STAGE_CMAKE_ARGS[@]}" >/dev/null
	zarn_step "build $preset" cmake --build --preset "$preset" -j "$(zarn_jobs)"
	zarn_ctest "$preset" --preset "$preset" -j "$(zarn_jobs)" --output-on-failure
done
