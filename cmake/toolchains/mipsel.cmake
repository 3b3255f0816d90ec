# SPDX-License-Identifier: GPL-2.0
# MIPS32 release 2, little endian, o32 (Debian mipsel).
set(ZARN_TARGET mipsel)
set(ZARN_TRIPLET mipsel-linux-gnu)
set(ZARN_PROCESSOR mipsel)
set(ZARN_QEMU mipsel)
set(ZARN_QEMU_CPU 24Kf)
set(ZARN_LOADER ld.so.1)
set(ZARN_ARCH_FLAGS "")
# The core as a kernel module links it: flags of kernel/zarn-core-flags.mk for the kernel
# architecture, and the stand-in for the flags of Debian 12's kernel of the target.
set(ZARN_KERNEL_ARCH mips)
set(ZARN_KERNEL_TARGET mips)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
