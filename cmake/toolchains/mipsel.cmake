# MIPS32 release 2, little endian, o32 (Debian mipsel).
set(ZARN_TARGET mipsel)
set(ZARN_TRIPLET mipsel-linux-gnu)
set(ZARN_PROCESSOR mipsel)
set(ZARN_QEMU mipsel)
set(ZARN_QEMU_CPU 24Kf)
set(ZARN_ARCH_FLAGS "")
# A kernel module: no abicalls or PIC (else _gp_disp), no small-data section, long calls (modules
# are loaded far from the kernel), no floating point, and no division-by-zero traps.
set(ZARN_KERNEL_FLAGS -mabi=32 -march=mips32r2 -mno-abicalls -fno-pic -G 0 -mlong-calls -msoft-float
	-mno-check-zero-division)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
