#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Cross builds for MIPS32 (mipsel), ARMv6 (armel) and ARMv7-A (armhf) with Debian's cross
# toolchains: the whole test suite of each target under qemu-user (the core object with the
# target's kernel code model is one of its tests), then the footprint report of the core on the
# three targets and the host, which fails the stage when a target misses a hard limit.
#
# The suites run with Debian's own packages of the target architectures installed beside the
# cross toolchains (libc6:armhf, libstdc++6:armhf...: what a Debian cross build of the packages
# needs, stage 65; installed here first, whichever stage runs first): qemu-user must run the
# programs with the libraries they were built against, the toolchain's, and never fall back to
# those (cmake/toolchains/linux-cross.cmake).
#
# Environment: ZARN_CROSS_TARGETS  the targets (default "mipsel armv6 armv7"; e.g. "armv7" by hand)
#              ZARN_CROSS_BUILD_ROOT  where the build directories go (default build: build/gcc for
#                                     the host's figures, build/cross-TARGET)
#              ZARN_CROSS_BUILD      0: no builds nor suites, only the footprint report of the
#                                     builds made before (scripts/test.sh: a job of its own)
#              ZARN_CROSS_FOOTPRINT  0: the builds and suites only, no footprint report
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
zarn_apt_install "${ZARN_HOST_PACKAGES[@]}" googletest qemu-user dpkg-dev \
	g++-mipsel-linux-gnu g++-arm-linux-gnueabi g++-arm-linux-gnueabihf
jobs=$(zarn_jobs)
read -r -a targets <<<"${ZARN_CROSS_TARGETS:-mipsel armv6 armv7}"
root=${ZARN_CROSS_BUILD_ROOT:-build}

builds=("$root/gcc")
debarchs=()
for target in "${targets[@]}"; do
	case "$target" in
	mipsel) debarchs+=(mipsel) ;;
	armv6) debarchs+=(armel) ;;
	armv7) debarchs+=(armhf) ;;
	*) echo "20-cross: unknown target '$target' in ZARN_CROSS_TARGETS (accepted: mipsel armv6 armv7)" >&2; exit 2 ;;
	esac
	builds+=("$root/cross-$target")
done
bash scripts/debian-cross-deps.sh "${debarchs[@]}"
for a in "${debarchs[@]}"; do
	dpkg-query -W -f='${Status}' "libc6:$a" 2>/dev/null | grep -q "install ok installed" ||
		{ echo "FAIL: libc6:$a is not installed: the suites would not run beside Debian's $a libraries" >&2; exit 1; }
done
echo "Debian's libraries of ${debarchs[*]} installed beside the cross toolchains"

for target in "${targets[@]}"; do
	[ "${ZARN_CROSS_BUILD:-1}" = 1 ] || break
	start=$(date +%s)
	echo "--- cross build: $target"
	# The core's suite (core, simulator, fault sweep, C layout) runs on every target; the tools
	# (zarnctl, the firmware tool, the bus server) and their tests on ARMv7-A, the usual set-top
	# box processor, to keep the stage inside CI's time on two cores.
	skip=""
	[ "$target" = armv7 ] || skip="tools;bench;examples"
	dir=$root/cross-$target
	zarn_step "configure $target" cmake --preset "cross-$target" -B "$dir" -DZARN_SKIP_DIRS="$skip" \
		"${ZARN_STAGE_CMAKE_ARGS[@]}" >/dev/null
	zarn_step "build $target" cmake --build "$dir" -j "$jobs"
	# Every fault sweep runs here too: the first-initialisation ones (thousands of whole bring-ups
	# each) take 30 to 60 s of a target's emulated run on two cores, about 2 minutes for all three.
	zarn_ctest "cross-$target" --test-dir "$dir" -j "$jobs" --output-on-failure
	echo "--- $target: built and tested in $(($(date +%s) - start)) s"
done

[ "${ZARN_CROSS_FOOTPRINT:-1}" = 1 ] || exit 0
# The host's figures come from the gcc build (stage 10 builds it; configuring is enough here).
zarn_step "configure gcc" cmake --preset gcc -B "$root/gcc" "${ZARN_STAGE_CMAKE_ARGS[@]}" >/dev/null
zarn_step footprint bash tools/footprint.sh --check "${builds[@]}"
