# SPDX-License-Identifier: GPL-2.0
# Shared part of the cross toolchain files: Debian's cross compilers for a 32-bit little-endian
# Linux target, its libraries under /usr/<triplet>, and qemu-user to run what is built there.
# The including file sets ZARN_TRIPLET, ZARN_PROCESSOR, ZARN_QEMU, ZARN_QEMU_CPU, ZARN_LOADER (the
# file name of the target's dynamic loader), ZARN_ARCH_FLAGS (ISA and ABI of user-space code),
# ZARN_KERNEL_ARCH and ZARN_KERNEL_TARGET (which flags of kernel/zarn-core-flags.mk the core's
# kernel object gets; cmake/ZarnCoreChecks.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ZARN_PROCESSOR})

set(CMAKE_C_COMPILER ${ZARN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZARN_TRIPLET}-g++)
set(CMAKE_C_FLAGS_INIT "${ZARN_ARCH_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ZARN_ARCH_FLAGS}")

set(CMAKE_FIND_ROOT_PATH /usr/${ZARN_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest and gtest_discover_tests run every target binary through this; tests that start a
# target program themselves put it in front (hence the full path).
#
# The program runs under the toolchain's own dynamic loader (ZARN_LOADER, from /usr/<triplet>/lib),
# which takes the libraries from that directory only (--library-path is searched before anything
# else): those the program was linked against. qemu's -L alone is not enough, since it falls back
# to the machine's own paths for what the prefix lacks, and the loader looks in the multiarch
# directory /lib/<triplet> first: with Debian's packages of the target architecture installed
# (a Debian cross build's dependencies: libc6:armhf, libstdc++6:armhf...), the loader of the
# toolchain would take that other C library and the program would crash. -L stays for the paths
# the program opens itself.
find_program(ZARN_QEMU_PROGRAM qemu-${ZARN_QEMU})
if(NOT ZARN_QEMU_PROGRAM)
	set(ZARN_QEMU_PROGRAM qemu-${ZARN_QEMU})
endif()
set(ZARN_SYSROOT_LIB /usr/${ZARN_TRIPLET}/lib)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZARN_QEMU_PROGRAM} -cpu ${ZARN_QEMU_CPU} -L /usr/${ZARN_TRIPLET}
	${ZARN_SYSROOT_LIB}/${ZARN_LOADER} --library-path ${ZARN_SYSROOT_LIB})

# cmake/ZarnCrossDeps.cmake provides the libraries for these toolchains (their sysroot has none
# but the C and C++ runtimes).
set(ZARN_CROSS_DEPS ON)

# Name of the target in reports, and what the project needs to know about it.
set(ZARN_TARGET_NAME ${ZARN_TARGET} CACHE STRING "Name of the build target in reports")
set(ZARN_TARGET_TRIPLET ${ZARN_TRIPLET} CACHE STRING "GNU triplet of the target")
set(ZARN_KERNEL_ARCH ${ZARN_KERNEL_ARCH} CACHE STRING "Kbuild SRCARCH of the target's kernel")
set(ZARN_KERNEL_TARGET ${ZARN_KERNEL_TARGET} CACHE STRING "Real-kernel target whose tree flags the core object gets")
