# ARMv6 (ARM11), ARM state, soft-float EABI: Debian armel's libraries and ABI.
set(ZARN_TARGET armv6)
set(ZARN_TRIPLET arm-linux-gnueabi)
set(ZARN_PROCESSOR armv6)
set(ZARN_QEMU arm)
set(ZARN_QEMU_CPU arm1176)
set(ZARN_ARCH_FLAGS "-march=armv6 -marm -mfloat-abi=soft -Wno-psabi")
# A kernel module: the kernel's ABI, ARM state, no floating point, no PIC, no unaligned accesses.
set(ZARN_KERNEL_FLAGS -march=armv6 -marm -mabi=aapcs-linux -msoft-float -fno-pic
	-mno-unaligned-access)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
