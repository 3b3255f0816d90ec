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
# ZARN_CROSS_TARGETS narrows the run by hand (e.g. "armv7"); CI builds all three.
read -r -a targets <<<"${ZARN_CROSS_TARGETS:-mipsel armv6 armv7}"

builds=(build/gcc)
for target in "${targets[@]}"; do
	case "$target" in
	mipsel | armv6 | armv7) ;;
	*) echo "20-cross: unknown target '$target' in ZARN_CROSS_TARGETS (accepted: mipsel armv6 armv7)" >&2; exit 2 ;;
	esac
	builds+=("build/cross-$target")
done

for target in "${targets[@]}"; do
	start=$(date +%s)
	echo "--- cross build: $target"
	# The core's suite (core, simulator, fault sweep, C layout) runs on every target; the tools
	# (zarnctl, the firmware tool, the bus server) and their tests on ARMv7-A, the usual set-top
	# box processor, to keep the stage inside CI's time on two cores.
	skip=""
	[ "$target" = armv7 ] || skip="tools;bench;examples"
	cmake --preset "cross-$target" -DZARN_SKIP_DIRS="$skip" >/dev/null
	cmake --build --preset "cross-$target" -j "$jobs"
	# Every fault sweep runs here too: the first-initialisation ones (thousands of whole bring-ups
	# each) take 30 to 60 s of a target's emulated run on two cores, about 2 minutes for all three.
	ctest --preset "cross-$target" -j "$jobs" --output-on-failure
	echo "--- $target: built and tested in $(($(date +%s) - start)) s"
done

# The host's figures come from the gcc build (stage 10 builds it; configuring is enough here).
cmake --preset gcc >/dev/null
bash tools/footprint.sh --check "${builds[@]}"
