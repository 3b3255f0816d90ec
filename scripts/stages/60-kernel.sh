#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The kernel modules in Debian 12's own kernels of the four real-kernel targets
# (scripts/qemu/targets.sh: x86-64, armv7, armv6, mips): for each, fetches and unpacks the newest
# kernel with its headers (scripts/kernel/fetch.sh; the .deb files are cached in
# ${ZARN_CACHE_DIR:-/var/cache/zarn}/debs) and builds zarn_fe.ko, zarn_vi2c.ko and zarn_board.ko
# against them as test modules, zarn_fe.ko with the placeholder firmware images
# (ZARN_TEST_FIRMWARE=1; scripts/kernel/build-modules.sh), which fails on any warning of the
# compiler, linker, modpost or objtool, on an unresolved symbol, on a vermagic that is not the
# kernel's, and unless the core object needs from the kernel only i2c_transfer, msleep and what the
# kernel's mitigation and stack-protector flags insert (scripts/check-core-object.sh), and
# unless the copy that zarn_fe.ko links takes msleep from the adapter. Then the
# footprint report of the four core objects that Kbuild linked into the modules, with the core's
# hard limits (tools/footprint.sh --check). Last, the kernel style of the module's sources
# against the x86-64 tree (scripts/kernel/check-style.sh): checkpatch --strict, with the messages
# kernel/checkpatch-accepted.txt accepts, and sparse (make C=2), which must report nothing.
#
# Environment: ZARN_KERNEL_TARGETS  the targets to build (default: all four)
#              ZARN_KERNEL_WORK     work directory (default build-kernels in the tree):
#                                   WORK/TARGET holds the unpacked kernel, WORK/TARGET/modules
#                                   the modules, their build log and the core object, WORK/style
#                                   the style check's builds and logs
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. scripts/qemu/targets.sh

arch=$(dpkg --print-architecture)
if [ "$arch" != amd64 ]; then
	echo "FAIL: this check runs on an amd64 machine (Debian's linux-kbuild host tools); this one is $arch" >&2
	exit 1
fi
read -r -a targets <<<"${ZARN_KERNEL_TARGETS:-$ZARN_QEMU_ALL_TARGETS}"
cross_packages=() debarchs=()
for target in "${targets[@]}"; do
	zarn_target "$target" || exit 2
	debarchs+=("$zt_debarch")
	case "$zt_cross" in
	"") ;;
	*) cross_packages+=("g++-${zt_cross%-}" "binutils-${zt_cross%-}") ;;
	esac
done
zarn_foreign_archs "${debarchs[@]}"
# libelf1: objtool of the unpacked linux-kbuild needs it (an unpacked package brings no
# dependencies). perl, xz-utils and sparse: the style check (checkpatch.pl, its tarball, make C=2).
zarn_apt_install make gcc g++ binutils kmod libelf1 perl xz-utils sparse "${cross_packages[@]}"
work=${ZARN_KERNEL_WORK:-$PWD/build-kernels}
mkdir -p "$work"

builds=()
for target in "${targets[@]}"; do
	echo "--- kernel modules: $target"
	start=$(date +%s)
	zarn_step "fetch $target" bash scripts/kernel/fetch.sh "$target" "$work/$target"
	# shellcheck source=/dev/null
	kdir=$(. "$work/$target/kernel.env" && echo "$kdir")
	zarn_step "modules $target" bash scripts/kernel/build-modules.sh "$target" "$kdir" "$work/$target/modules"
	for ko in zarn_fe zarn_vi2c zarn_board; do
		printf '  %-11s %s\n' "$ko.ko" "$(modinfo -F vermagic "$work/$target/modules/$ko.ko")"
	done
	echo "--- $target: fetched, built and checked in $(($(date +%s) - start)) s"
	builds+=("$work/$target/modules")
done

zarn_step footprint bash tools/footprint.sh --check "${builds[@]}"

# The style check builds against the x86-64 tree, fetched here too when the targets left it out.
echo "--- kernel style: checkpatch and sparse"
start=$(date +%s)
case " ${targets[*]} " in *" x86-64 "*) ;; *) zarn_step "fetch x86-64" bash scripts/kernel/fetch.sh x86-64 "$work/x86-64" ;; esac
# shellcheck source=/dev/null
kdir=$(. "$work/x86-64/kernel.env" && echo "$kdir")
zarn_step style bash scripts/kernel/check-style.sh "$kdir" "$work/style"
echo "--- kernel style: checked in $(($(date +%s) - start)) s"
