# Shared part of the cross toolchain files: Debian's cross compilers for a 32-bit little-endian
# Linux target, its libraries under /usr/<triplet>, and qemu-user to run what is built there.
# The including file sets ZARN_TRIPLET, ZARN_PROCESSOR, ZARN_QEMU, ZARN_QEMU_CPU, ZARN_ARCH_FLAGS
# (ISA and ABI of user-space code), ZARN_KERNEL_ARCH and ZARN_KERNEL_TARGET (which flags of
# kernel/zarn-core-flags.mk the core's kernel object gets; cmake/ZarnCoreChecks.cmake).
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
find_program(ZARN_QEMU_PROGRAM qemu-${ZARN_QEMU})
if(NOT ZARN_QEMU_PROGRAM)
	set(ZARN_QEMU_PROGRAM qemu-${ZARN_QEMU})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZARN_QEMU_PROGRAM} -cpu ${ZARN_QEMU_CPU} -L /usr/${ZARN_TRIPLET})

# Name of the target in reports, and what the project needs to know about it.
set(ZARN_TARGET_NAME ${ZARN_TARGET} CACHE STRING "Name of the build target in reports")
set(ZARN_TARGET_TRIPLET ${ZARN_TRIPLET} CACHE STRING "GNU triplet of the target")
set(ZARN_KERNEL_ARCH ${ZARN_KERNEL_ARCH} CACHE STRING "Kbuild SRCARCH of the target's kernel")
set(ZARN_KERNEL_TARGET ${ZARN_KERNEL_TARGET} CACHE STRING "Real-kernel target whose tree flags the core object gets")
