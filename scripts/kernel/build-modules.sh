#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds the three zarn modules for one real-kernel target against a kernel headers tree, and
# checks them: zarn_fe.ko (kernel/), zarn_vi2c.ko and zarn_board.ko (kernel/vi2c/).
#
#   build-modules.sh TARGET KDIR OUTDIR       TARGET: x86-64 armv7 armv6 mips
#
# KDIR is the headers' build directory (kdir of scripts/kernel/fetch.sh's kernel.env, or an
# installed /usr/src/linux-headers-<version>); ARCH and CROSS_COMPILE come from
# scripts/qemu/targets.sh. Kbuild writes next to the sources, so a copy of kernel/ and v4l/ is
# built in OUTDIR/src, with warnings as errors (ZARN_WERROR=1: the adapter's C and the core's
# C++; KCFLAGS=-Werror for kernel/vi2c/, whose Kbuild takes no ZARN_WERROR) and the core's stack
# and call-graph files (ZARN_STACK_INFO=1). They are test modules, for the simulator behind the
# virtual bus, so they carry the core's placeholder firmware images (ZARN_TEST_FIRMWARE=1).
# Fails on any warning of the compiler, linker, modpost or objtool, on any symbol modpost cannot
# resolve, on a vermagic that is not the kernel's, on a zarn_fe.ko whose modinfo does not name
# the placeholders, and
# unless the core object keeps to the rule of scripts/check-core-object.sh and the object
# zarn_fe.ko links takes its msleep and i2c_transfer from the adapter (zarn_platform_msleep,
# zarn_platform_i2c_transfer). Then OUTDIR holds zarn_fe.ko, zarn_vi2c.ko, zarn_board.ko,
# zarn_core.o (the core object that zarn_fe.ko links, before those two are bound), build.log and core-object.env, with which tools/footprint.sh
# OUTDIR measures that object.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
. "$top/scripts/qemu/targets.sh"

if [ $# -ne 3 ]; then
	echo "usage: $0 TARGET KDIR OUTDIR   (TARGET: $ZARN_QEMU_ALL_TARGETS)" >&2
	exit 2
fi
zarn_target "$1" || exit 2
kdir=$2
if [ ! -f "$kdir/Makefile" ] || [ ! -f "$kdir/include/generated/utsrelease.h" ]; then
	echo "build-modules: $kdir is not a prepared kernel build directory (no Makefile or" \
		"include/generated/utsrelease.h)" >&2
	exit 2
fi
kdir=$(cd "$kdir" && pwd)
mkdir -p "$3"
out=$(cd "$3" && pwd)
kver=$(sed -n 's/^#define UTS_RELEASE "\(.*\)"$/\1/p' "$kdir/include/generated/utsrelease.h")
tree_arch=$(sed -n 's/^override ARCH = //p' "$kdir/.kernelvariables" 2>/dev/null || true)
if [ -n "$tree_arch" ] && [ "$tree_arch" != "$zt_arch" ]; then
	echo "build-modules: $kdir is a kernel for ARCH=$tree_arch, target $zt_name is ARCH=$zt_arch" >&2
	exit 2
fi
echo "target $zt_name: kernel $kver, ARCH=$zt_arch CROSS_COMPILE=${zt_cross:-(none)}, headers $kdir"

start=$(date +%s)
src=$out/src
rm -rf "$src" "$out"/*.ko "$out/zarn_core.o"
mkdir -p "$src"
cp -r "$top/kernel" "$top/v4l" "$src/"
log=$out/build.log
make_args=(KDIR="$kdir" ARCH="$zt_arch" CROSS_COMPILE="$zt_cross" ZARN_WERROR=1 ZARN_STACK_INFO=1
	ZARN_TEST_FIRMWARE=1)
status=0
if ! { make -C "$src/kernel" "${make_args[@]}" modules &&
	make -C "$src/kernel/vi2c" "${make_args[@]}" KCFLAGS=-Werror modules; } >"$log" 2>&1; then
	cat "$log"
	echo "FAIL: the modules did not build for $zt_name against $kdir" >&2
	exit 1
fi
cat "$log"
echo "built in $(($(date +%s) - start)) s"

if grep -E 'objtool: ' "$log"; then
	echo "FAIL: objtool reported the lines above" >&2
	status=1
fi
if grep -E 'modpost: .*(undefined|unresolved)|^(WARNING|ERROR): modpost' "$log"; then
	echo "FAIL: modpost reported the lines above" >&2
	status=1
fi
if grep -iE '(^|: )warning: ' "$log"; then
	echo "FAIL: the build printed warnings" >&2
	status=1
fi

# The kernel's own vermagic: that of a module of the image where one is at hand (fetch.sh's
# tree, or an installed kernel), else the release it must start with.
reference=""
for dir in "$kdir/../../../lib/modules/$kver/kernel" "/lib/modules/$kver/kernel"; do
	[ -d "$dir" ] || continue
	reference=$(find "$dir" -name '*.ko*' -print -quit)
	[ -n "$reference" ] && break
done
expected=""
[ -z "$reference" ] || expected=$(modinfo -F vermagic "$reference")
for ko in kernel/zarn_fe.ko kernel/vi2c/zarn_vi2c.ko kernel/vi2c/zarn_board.ko; do
	vermagic=$(modinfo -F vermagic "$src/$ko")
	echo "$(basename "$ko") vermagic: $vermagic"
	if [ -n "$expected" ]; then
		[ "$vermagic" = "$expected" ] && continue
		echo "FAIL: $(basename "$ko") was built for '$vermagic'; the kernel's modules say '$expected'" >&2
		status=1
	else
		case "$vermagic" in "$kver "*) continue ;; esac
		echo "FAIL: $(basename "$ko") was built for '$vermagic', not for $kver" >&2
		status=1
	fi
done
[ -z "$reference" ] || echo "(the kernel's: $expected, from $(basename "$reference"))"
images=$(modinfo -F firmware_images "$src/kernel/zarn_fe.ko")
echo "zarn_fe.ko firmware_images: ${images:-(none)}"
case "$images" in
"placeholders "*) ;;
*)
	echo "FAIL: zarn_fe.ko is a test module but does not carry the placeholder images" >&2
	status=1
	;;
esac

core=$src/kernel/zarn_core.o
if ! bash "$top/scripts/check-core-object.sh" --object "$core" --nm "${zt_cross}nm" \
	--flags-file "$src/kernel/zarn_core.flags"; then
	status=1
fi
# zarn_fe.ko links zarn_core_bound.o, the core object with its msleep and i2c_transfer bound to
# the adapter's zarn_platform_msleep and zarn_platform_i2c_transfer (kernel/Kbuild): it must need
# exactly what the core needs, those two apart.
undefined() { "${zt_cross}nm" -u "$1" | awk '{ print $NF }' | sort -u; }
bound=$(undefined "$src/kernel/zarn_core_bound.o")
echo "undefined symbols of zarn_core_bound.o: ${bound//$'\n'/ }"
if [ "$bound" != "$(undefined "$core" | sed -e 's/^msleep$/zarn_platform_msleep/' \
	-e 's/^i2c_transfer$/zarn_platform_i2c_transfer/' | sort -u)" ]; then
	echo "FAIL: zarn_core_bound.o should need what zarn_core.o needs, with zarn_platform_msleep" \
		"for msleep and zarn_platform_i2c_transfer for i2c_transfer" >&2
	status=1
fi

# Drift of the tree's flags from the stand-ins that builds without a tree (CMake) use.
mk=$top/kernel/zarn-core-flags.mk
mk_flags() {
	awk -v re="$1" '$1 ~ re && ($2 == ":=" || $2 == "+=") { for (i = 3; i <= NF; i++) print $i }' "$mk" | sort -u
}
stand_in=$(mk_flags "^zarn-core-tree-flags-$zt_name\$")
own=$(mk_flags '^zarn-core-flags')
used=$(grep -v -e '^-g' -e '^[./]' -e '^-isystem$' -e '^-I' -e '^-nostdinc$' -e '^-D__EXPORTED_HEADERS__$' \
	-e '^-fstack-usage$' -e '^-fcallgraph-info' "$src/kernel/zarn_core.flags" | sort -u)
absent=$(comm -23 <(echo "$stand_in") <(echo "$used") | tr '\n' ' ')
extra=$(comm -23 <(echo "$used") <(echo "$own") | comm -23 - <(echo "$stand_in") | tr '\n' ' ')
if [ -n "${absent// /}${extra// /}" ]; then
	echo "note: this tree's flags differ from zarn-core-tree-flags-$zt_name in kernel/zarn-core-flags.mk" \
		"(the CMake checks' stand-in):${absent:+ not given by the tree: $absent}${extra:+ not in the stand-in: $extra}"
fi

cp "$src/kernel/zarn_fe.ko" "$src/kernel/vi2c/zarn_vi2c.ko" "$src/kernel/vi2c/zarn_board.ko" "$core" "$out/"
cp "$src/kernel/zarn_core.flags" "$out/"
mkdir -p "$out/stack"
rm -f "$out"/stack/*
cp "$src"/kernel/core-*.ci "$src"/kernel/core-*.su "$out/stack/"

# What tools/footprint.sh needs to measure this object as it is (no rebuild).
zarn_cxx=$(sed -n 's/^\(cmd\|savedcmd\)_[^ ]*core-zarn_op\.o := *\([^ ]*\) .*/\2/p' "$src/kernel/.core-zarn_op.o.cmd")
{
	echo "# Written by scripts/kernel/build-modules.sh: the core object of zarn_fe.ko for $zt_name."
	printf 'zarn_name=%q\n' "kernel-$zt_name"
	printf 'zarn_cxx=%q\n' "$zarn_cxx"
	if "$zarn_cxx" -v 2>&1 | grep -q 'clang version'; then
		printf 'zarn_cxx_id=%q\n' "Clang $("$zarn_cxx" -dumpversion)"
	else
		printf 'zarn_cxx_id=%q\n' "GNU $("$zarn_cxx" -dumpfullversion)"
	fi
	printf 'zarn_nm=%q\nzarn_ld=%q\nzarn_readelf=%q\n' "${zt_cross}nm" "${zt_cross}ld" "${zt_cross}readelf"
	printf 'zarn_object=%q\n' "$out/zarn_core.o"
	printf 'zarn_callgraph_dir=%q\n' "$out/stack"
	printf 'zarn_flags=('
	while IFS= read -r f; do printf ' %q' "$f"; done <"$out/zarn_core.flags"
	printf ' )\n'
	printf 'zarn_sources=('
	for f in "$top"/v4l/*.cpp; do printf ' %q' "$f"; done
	printf ' )\n'
} >"$out/core-object.env"

if [ $status -ne 0 ]; then
	echo "FAIL: $zt_name modules against $kdir" >&2
	exit 1
fi
echo "modules for $zt_name in $out ($(($(date +%s) - start)) s)"
