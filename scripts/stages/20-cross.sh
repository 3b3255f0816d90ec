#!/usr/bin/env bash
# Cross builds for MIPS32 (mipsel), ARMv6 (armel) and ARMv7-A (armhf) with Debian's cross
# toolchains: the whole test suite of each target under qemu-user (the core object with the
# target's kernel code model is one of its tests), then the footprint report of the core on the
# three targets and the host, which fails the stage when a target misses a hard limit.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
zarn_apt_install "${ZARN_HOST_PACKAGES[@]}" googletest qemu-user \
	g++-mipsel-linux-gnu g++-arm-linux-gnueabi g++-arm-linux-gnueabihf
jobs=$(zarn_jobs)

for target in mipsel armv6 armv7; do
	start=$(date +%s)
	echo "--- cross build: $target"
	cmake --preset "cross-$target" >/dev/null
	cmake --build --preset "cross-$target" -j "$jobs"
	ctest --preset "cross-$target" -j "$jobs" --output-on-failure
	echo "--- $target: built and tested in $(($(date +%s) - start)) s"
done

# The host's figures come from the gcc build (stage 10 builds it; configuring is enough here).
cmake --preset gcc >/dev/null
bash tools/footprint.sh --check build/gcc build/cross-mipsel build/cross-armv6 build/cross-armv7
