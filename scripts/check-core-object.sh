#!/usr/bin/env bash
# Builds every source of the core, freestanding, into one relocatable object and fails unless its
# only undefined symbols are i2c_transfer and msleep.
#   check-core-object.sh --cxx CXX [--nm NM] [--ld LD] --out DIR [--flag F]... -- SOURCES...
# The --flag options give the code model of a kernel module on the target (cross compilers come
# with their own --nm and --ld); objects, and any -fstack-usage files, are left in DIR.
set -euo pipefail
cxx="" nm="nm" ld="ld" out="" flags=()
while [ $# -gt 0 ]; do
	case "$1" in
	--cxx) cxx=$2; shift 2 ;;
	--nm) nm=$2; shift 2 ;;
	--ld) ld=$2; shift 2 ;;
	--out) out=$2; shift 2 ;;
	--flag) flags+=("$2"); shift 2 ;;
	--) shift; break ;;
	*) echo "check-core-object: unknown option $1" >&2; exit 2 ;;
	esac
done
[ -n "$cxx" ] && [ -n "$out" ] && [ $# -gt 0 ] || { echo "usage: $0 --cxx CXX --out DIR -- SOURCES" >&2; exit 2; }
mkdir -p "$out"
# The kernel's own C semantics (aliasing, overflow, null pointers) on top of a runtime-free C++.
common=(-std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
	-fno-unwind-tables -fno-stack-protector -fno-threadsafe-statics -fno-use-cxa-atexit -fno-common
	-fno-strict-aliasing -fno-strict-overflow -fno-delete-null-pointer-checks
	-Wall -Wextra -Wpedantic -Werror)
# GCC turns copy loops into memcpy calls even when freestanding unless told not to.
if "$cxx" --version 2>/dev/null | grep -qi "g++\|gcc"; then common+=(-fno-tree-loop-distribute-patterns); fi
objs=()
for src in "$@"; do
	obj="$out/$(basename "$src" .cpp).o"
	"$cxx" "${common[@]}" "${flags[@]}" -c "$src" -o "$obj"
	objs+=("$obj")
done
"$ld" -r -o "$out/zarn_core.o" "${objs[@]}"
undefined=$("$nm" -u "$out/zarn_core.o" | awk '{print $NF}' | sort | tr '\n' ' ')
echo "undefined symbols of $out/zarn_core.o: $undefined"
if [ "$undefined" != "i2c_transfer msleep " ]; then
	echo "FAIL: the core object may need only i2c_transfer and msleep" >&2
	case " $undefined" in
	*" _gp_disp "*) echo "  _gp_disp: MIPS code built with abicalls/PIC; a kernel module needs -mno-abicalls -fno-pic -G 0" >&2 ;;
	esac
	exit 1
fi
