# SPDX-License-Identifier: GPL-2.0
#
# The compile flags of the C++ core (../v4l/*.cpp) as a kernel object: the one list of them.
# kernel/Kbuild includes this file; cmake/ZarnCoreChecks.cmake reads it for the CMake builds'
# core object checks, which hand the flags to scripts/check-core-object.sh and, through
# core-object.env, to tools/footprint.sh.
#
# So that make, CMake and a shell can all read it, the file holds only comment lines and lines
#   NAME := FLAGS      or      NAME += FLAGS
# (the flags of one name add up in order): no make functions, variables or continuation lines.
#
# What a build takes:
#   zarn-core-flags                 every architecture and compiler
#   zarn-core-flags-gcc             GCC only
#   zarn-core-flags-<arch>          per Kbuild SRCARCH: x86, arm, mips
#   zarn-core-flags-x86_64          64-bit x86 only (a 32-bit x86 kernel has neither the kernel
#                                   code model nor a red zone)
#   zarn-core-flags-werror          warnings as errors: Kbuild with ZARN_WERROR=1 (CI's module
#                                   builds), CMake with its ZARN_WERROR option (the default)
# then the kernel tree's own code-generation flags: Kbuild takes them from the tree's
# KBUILD_CFLAGS (zarn-core-tree-patterns below); a build without a tree (CMake) takes
#   zarn-core-tree-flags-<target>   what Debian 12's kernel of the target gives (GCC only; the
#                                   targets of scripts/qemu/targets.sh: x86-64 armv7 armv6 mips)
# Include paths are each build's own: Kbuild compiles against the tree's user-space API headers
# (-nostdinc), CMake against the toolchain's C library headers.

# C++ fit for the kernel: no hosted library, no exceptions, RTTI, thread-safe static guards or
# atexit registration (each would need C++ runtime symbols), no unwind tables, no PIC; the
# kernel's wchar_t, its common-symbol rule and its C semantics for aliasing, overflow and null
# pointers. The stack protector is not chosen here: it is the kernel's (tree flags).
zarn-core-flags := -std=gnu++20 -O2 -ffreestanding
zarn-core-flags += -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
zarn-core-flags += -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-pic -fno-PIE
zarn-core-flags += -fno-common -fshort-wchar
zarn-core-flags += -fno-strict-aliasing -fno-strict-overflow -fno-delete-null-pointer-checks
zarn-core-flags += -Wall -Wextra -Wpedantic

# Warnings as errors where CI builds, not for users: a compiler newer than CI's may warn where
# CI's does not, and a DKMS build must not fail on that.
zarn-core-flags-werror := -Werror

# GCC turns copy and fill loops into memcpy()/memset() calls, even when freestanding, unless
# told not to; the core must not need them.
zarn-core-flags-gcc := -fno-tree-loop-distribute-patterns

# Whatever the tree's flags say: no floating-point or vector registers on x86, and on x86-64 the
# kernel code model without a red zone; soft float and no unaligned accesses on ARM (the core
# only moves bytes, so the latter costs nothing); on MIPS no abicalls or PIC (else _gp_disp), no
# small-data section, and long calls (modules sit far from the kernel).
zarn-core-flags-x86 := -mgeneral-regs-only -mno-sse -mno-mmx -mno-sse2 -mno-3dnow -mno-avx
zarn-core-flags-x86 += -mno-80387 -mno-fp-ret-in-387
zarn-core-flags-x86_64 := -mcmodel=kernel -mno-red-zone
zarn-core-flags-arm := -mfloat-abi=soft -mno-unaligned-access
zarn-core-flags-mips := -mno-abicalls -fno-pic -G 0 -mlong-calls -msoft-float

# Kbuild only: which of the tree's KBUILD_CPPFLAGS, KBUILD_CFLAGS and KBUILD_CFLAGS_MODULE the
# core takes, so that it matches the C code it links with: ABI, ISA, endianness, code model,
# tuning, assembler options, alignment, debug info, and the kernel's hardening as its config asks
# for it (retpolines and return thunks, straight-line-speculation guards, the stack protector
# with its guard options, zeroed stack variables, cleared call-used registers). Left out are the
# ftrace hooks: -pg is not taken, and the options that only shape its calls are dropped.
zarn-core-tree-patterns := -m% -EL -EB -Wa,% -fno-% -fcf-protection=% -fstack-protector%
zarn-core-tree-patterns += -falign-% -fconserve-stack -ffixed-% -fcall-used-% -fcall-saved-%
zarn-core-tree-patterns += -ftrivial-auto-var-init=% -fzero-call-used-regs=%
zarn-core-tree-patterns += -Wframe-larger-than=% -g% --target=%
zarn-core-tree-exclusions := -mrecord-mcount -mfentry -mnop-mcount -mmcount-ra-address

# Without a tree: Debian 12's kernels' flags as the patterns above take them (debug info
# apart), built with gcc-12. scripts/kernel/build-modules.sh prints a note when a tree's flags
# no longer match these. The ARM guard offsets are the canary's place in the kernel's
# task_struct; a CMake build only compiles against them.
zarn-core-tree-flags-x86-64 := -m64 -mtune=generic -mpreferred-stack-boundary=3 -mskip-rax-setup
zarn-core-tree-flags-x86-64 += -falign-jumps=1 -falign-loops=1 -fcf-protection=none
zarn-core-tree-flags-x86-64 += -mindirect-branch=thunk-extern -mindirect-branch-register
zarn-core-tree-flags-x86-64 += -mindirect-branch-cs-prefix -mfunction-return=thunk-extern
zarn-core-tree-flags-x86-64 += -fno-jump-tables -mharden-sls=all -fstack-protector-strong
zarn-core-tree-flags-x86-64 += -fno-allow-store-data-races -ftrivial-auto-var-init=zero
zarn-core-tree-flags-x86-64 += -fno-stack-clash-protection -fno-stack-check -fconserve-stack
zarn-core-tree-flags-x86-64 += -fno-builtin-wcslen -Wframe-larger-than=2048
zarn-core-tree-flags-armv7 := -mlittle-endian -mabi=aapcs-linux -mfpu=vfp -mtp=cp15 -marm
zarn-core-tree-flags-armv7 += -march=armv7-a -msoft-float -Wa,-mno-warn-deprecated
zarn-core-tree-flags-armv7 += -fno-dwarf2-cfi-asm -mno-fdpic -fno-ipa-sra
zarn-core-tree-flags-armv7 += -fno-allow-store-data-races -fstack-protector-strong
zarn-core-tree-flags-armv7 += -mstack-protector-guard=tls -mstack-protector-guard-offset=1592
zarn-core-tree-flags-armv7 += -ftrivial-auto-var-init=zero -fno-stack-clash-protection
zarn-core-tree-flags-armv7 += -fno-stack-check -fconserve-stack -fno-builtin-wcslen
zarn-core-tree-flags-armv7 += -Wframe-larger-than=1024
zarn-core-tree-flags-armv6 := -mlittle-endian -mabi=aapcs-linux -mfpu=vfp -mtp=cp15 -marm
zarn-core-tree-flags-armv6 += -march=armv6k -mtune=arm1136j-s -msoft-float -Wa,-mno-warn-deprecated
zarn-core-tree-flags-armv6 += -fno-dwarf2-cfi-asm -mno-fdpic -fno-ipa-sra
zarn-core-tree-flags-armv6 += -fno-allow-store-data-races -fstack-protector-strong
zarn-core-tree-flags-armv6 += -mstack-protector-guard=tls -mstack-protector-guard-offset=1192
zarn-core-tree-flags-armv6 += -ftrivial-auto-var-init=zero -fno-stack-clash-protection
zarn-core-tree-flags-armv6 += -fno-stack-check -fconserve-stack -fno-builtin-wcslen
zarn-core-tree-flags-armv6 += -Wframe-larger-than=1024
zarn-core-tree-flags-mips := -mno-check-zero-division -mabi=32 -EL -march=mips32r2
zarn-core-tree-flags-mips += -Wa,-msoft-float -Wa,-mno-fix-loongson3-llsc -Wa,--trap
zarn-core-tree-flags-mips += -fno-allow-store-data-races -fstack-protector-strong
zarn-core-tree-flags-mips += -ftrivial-auto-var-init=zero -fno-stack-clash-protection
zarn-core-tree-flags-mips += -fno-stack-check -fconserve-stack -fno-builtin-wcslen
zarn-core-tree-flags-mips += -Wframe-larger-than=1024
