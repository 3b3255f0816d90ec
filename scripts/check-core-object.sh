#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The rule for what the core, as the object a kernel module links, may need from the kernel:
# i2c_transfer and msleep, and only the symbols that the kernel's own mitigation and
# stack-protector flags make the compiler insert into every object:
#   -mfunction-return=thunk-extern            __x86_return_thunk          (x86 return thunks)
#   -mindirect-branch=thunk-extern            __x86_indirect_thunk_<reg>  (x86 retpolines)
#   -fstack-protector*                        __stack_chk_fail
#     with a global guard                     __stack_chk_guard           (ARM and MIPS by
#       default, -mstack-protector-guard=global; not with =tls or =sysreg, nor on x86, whose
#       default guard lives in a segment register)
#     -mstack-protector-guard-symbol=SYM      SYM                         (32-bit x86)
# Anything else fails the check (memcpy, __aeabi_* helpers, _gp_disp, C++ runtime, ftrace hooks).
#
# Two modes:
#   check-core-object.sh --cxx CXX [--nm NM] [--ld LD] --out DIR [--flag F]... -- SOURCES...
#       builds every source with exactly the --flag options (the core's flags from
#       kernel/zarn-core-flags.mk, as cmake/ZarnCoreChecks.cmake resolves them, plus the
#       target's), links them with "ld -r" into DIR/zarn_core.o and checks that object; objects
#       and any -fstack-usage/-fcallgraph-info files are left in DIR.
#   check-core-object.sh --object OBJ [--nm NM] [--flag F]... [--flags-file FILE]
#       checks an object built elsewhere (Kbuild's zarn_core.o); the flags it was built with
#       come as --flag options or one a line in FILE (Kbuild's zarn_core.flags).
# Cross objects need the target's --nm (and --ld). The exit status is 1 when the object needs
# anything else, 2 on a usage error.
set -euo pipefail
cxx="" nm="nm" ld="ld" out="" object="" flags=()
usage() {
	echo "usage: $0 --cxx CXX [--nm NM] [--ld LD] --out DIR [--flag F]... -- SOURCES..." >&2
	echo "       $0 --object OBJ [--nm NM] [--flag F]... [--flags-file FILE]" >&2
	exit 2
}
while [ $# -gt 0 ]; do
	case "$1" in
	--cxx | --nm | --ld | --out | --object | --flag | --flags-file)
		[ $# -ge 2 ] || { echo "check-core-object: $1 needs a value" >&2; usage; } ;;
	esac
	case "$1" in
	--cxx) cxx=$2; shift 2 ;;
	--nm) nm=$2; shift 2 ;;
	--ld) ld=$2; shift 2 ;;
	--out) out=$2; shift 2 ;;
	--object) object=$2; shift 2 ;;
	--flag) flags+=("$2"); shift 2 ;;
	--flags-file)
		[ -f "$2" ] || { echo "check-core-object: no flags file $2" >&2; exit 2; }
		mapfile -t -O "${#flags[@]}" flags <"$2"
		shift 2 ;;
	--) shift; break ;;
	*) echo "check-core-object: unknown option $1 (accepted: --cxx --nm --ld --out --object --flag --flags-file)" >&2; usage ;;
	esac
done

if [ -n "$object" ]; then
	if [ -n "$cxx" ] || [ -n "$out" ] || [ $# -gt 0 ]; then usage; fi
	[ -f "$object" ] || { echo "check-core-object: no object $object" >&2; exit 2; }
else
	if [ -z "$cxx" ] || [ -z "$out" ] || [ $# -eq 0 ]; then usage; fi
	mkdir -p "$out"
	objs=()
	for src in "$@"; do
		obj="$out/$(basename "$src" .cpp).o"
		"$cxx" "${flags[@]}" -c "$src" -o "$obj"
		objs+=("$obj")
	done
	"$ld" -r -o "$out/zarn_core.o" "${objs[@]}"
	object=$out/zarn_core.o
fi

# What the flags insert. The last of competing options wins, as with the compiler.
return_thunk=0 indirect_thunk=0 protector=0 guard="" guard_symbol=""
for f in "${flags[@]}"; do
	case "$f" in
	-mfunction-return=thunk-extern) return_thunk=1 ;;
	-mfunction-return=*) return_thunk=0 ;;
	-mindirect-branch=thunk-extern) indirect_thunk=1 ;;
	-mindirect-branch=*) indirect_thunk=0 ;;
	-fstack-protector | -fstack-protector-strong | -fstack-protector-all | -fstack-protector-explicit) protector=1 ;;
	-fno-stack-protector) protector=0 ;;
	-mstack-protector-guard=*) guard=${f#*=} ;;
	-mstack-protector-guard-symbol=*) guard_symbol=${f#*=} ;;
	esac
done
if [ -z "$guard" ]; then
	# The compiler's default: a segment register on x86, a global variable elsewhere.
	machine=$(readelf -h "$object" | sed -n 's/^ *Machine: *//p')
	case "$machine" in
	"") echo "check-core-object: readelf cannot read $object" >&2; exit 2 ;;
	*X86-64* | *80386*) guard=tls ;;
	*) guard=global ;;
	esac
fi
allowed="i2c_transfer msleep"
[ $return_thunk -eq 0 ] || allowed+=" __x86_return_thunk"
[ $indirect_thunk -eq 0 ] || allowed+=" __x86_indirect_thunk_<reg>"
if [ $protector -eq 1 ]; then
	allowed+=" __stack_chk_fail"
	[ "$guard" != global ] || allowed+=" __stack_chk_guard"
	[ -z "$guard_symbol" ] || allowed+=" $guard_symbol"
fi

undefined=$("$nm" -u "$object" | awk '{print $NF}' | sort -u)
echo "undefined symbols of $object: ${undefined//$'\n'/ }"
echo "allowed by its flags: $allowed"
others=()
for sym in $undefined; do
	case " $allowed " in *" $sym "*) continue ;; esac
	if [ $indirect_thunk -eq 1 ] && [[ $sym =~ ^__x86_indirect_thunk_[a-z0-9]+$ ]]; then continue; fi
	others+=("$sym")
done
[ ${#others[@]} -gt 0 ] || exit 0

echo "FAIL: the core object needs ${others[*]} besides what the kernel's flags allow" >&2
for sym in "${others[@]}"; do
	case "$sym" in
	_gp_disp) echo "  _gp_disp: MIPS code built with abicalls/PIC; a kernel module needs -mno-abicalls -fno-pic -G 0" >&2 ;;
	memcpy | memset | memmove | memcmp) echo "  $sym: a copy or fill loop (or a large zero-initialised variable) became a library call" >&2 ;;
	__aeabi_unwind_cpp_pr*) echo "  $sym: ARM unwind tables (-funwind-tables), which the core leaves out" >&2 ;;
	__aeabi_*) echo "  $sym: an ARM run-time helper (divisions by variables, 64-bit shifts, ...)" >&2 ;;
	__cxa_* | __gxx_* | _Unwind_* | _Znw* | _Znaj* | _Zdl* | _Zda*) echo "  $sym: the C++ run time (exceptions, guards, new/delete)" >&2 ;;
	__fentry__ | _mcount | __gnu_mcount_nc | mcount) echo "  $sym: an ftrace hook (-pg/-mfentry), which the core leaves out" >&2 ;;
	__stack_chk_guard) echo "  __stack_chk_guard: a global stack-protector guard where the flags ask for another (or none)" >&2 ;;
	esac
done
exit 1
