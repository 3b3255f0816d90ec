# SPDX-License-Identifier: GPL-2.0
# ARMv6 (ARM11), ARM state, soft-float EABI: Debian armel's libraries and ABI.
set(ZARN_TARGET armv6)
set(ZARN_TRIPLET arm-linux-gnueabi)
set(ZARN_PROCESSOR armv6)
set(ZARN_QEMU arm)
set(ZARN_QEMU_CPU arm1176)
set(ZARN_LOADER ld-linux.so.3)
set(ZARN_ARCH_FLAGS "-march=armv6 -marm -mfloat-abi=soft -Wno-psabi")
# The core as a kernel module links it: flags of kernel/zarn-core-flags.mk for the kernel
# architecture, and the stand-in for the flags of Debian 12's kernel of the target.
set(ZARN_KERNEL_ARCH arm)
set(ZARN_KERNEL_TARGET armv6)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
