# ARMv7-A with VFP, hard-float EABI: Debian armhf.
set(ZARN_TARGET armv7)
set(ZARN_TRIPLET arm-linux-gnueabihf)
set(ZARN_PROCESSOR armv7-a)
set(ZARN_QEMU arm)
set(ZARN_QEMU_CPU cortex-a7)
set(ZARN_ARCH_FLAGS "-march=armv7-a+fp -Wno-psabi")
# A kernel module: the kernel's ABI, ARM state, no floating point, no PIC, no unaligned accesses.
set(ZARN_KERNEL_FLAGS -march=armv7-a -marm -mabi=aapcs-linux -msoft-float -fno-pic
	-mno-unaligned-access)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
