# SPDX-License-Identifier: GPL-2.0
# ARMv7-A with VFP, hard-float EABI: Debian armhf.
set(ZARN_TARGET armv7)
set(ZARN_TRIPLET arm-linux-gnueabihf)
set(ZARN_PROCESSOR armv7-a)
set(ZARN_QEMU arm)
set(ZARN_QEMU_CPU cortex-a7)
set(ZARN_LOADER ld-linux-armhf.so.3)
set(ZARN_ARCH_FLAGS "-march=armv7-a+fp -Wno-psabi")
# The core as a kernel module links it: flags of kernel/zarn-core-flags.mk for the kernel
# architecture, and the stand-in for the flags of Debian 12's kernel of the target.
set(ZARN_KERNEL_ARCH arm)
set(ZARN_KERNEL_TARGET armv7)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
