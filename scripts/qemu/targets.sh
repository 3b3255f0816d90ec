# SPDX-License-Identifier: GPL-2.0
# The real-kernel targets: one Debian 12 kernel per processor the frontend ships for, and how
# qemu boots it. Sourced by the kernel and guest scripts; zarn_target TARGET sets the variables.
#
#   zt_name        the target's name (x86-64, armv7, armv6, mips)
#   zt_debarch     Debian architecture of the kernel and of the guest's user space
#   zt_flavour     kernel flavour: linux-image-<version>-<flavour>
#   zt_arch        Kbuild ARCH
#   zt_cross       Kbuild CROSS_COMPILE (the Debian cross toolchain's prefix; empty on x86-64)
#   zt_triplet     GNU triplet of the guest's user space (cross-built bus server)
#   zt_cmake_preset  CMake preset that builds the bus server for the target (the configuration of
#                  the target's build in stage 20, or of the gcc build of stage 10 on x86-64)
#   zt_qemu        qemu-system program
#   zt_qemu_args   machine, processor, memory and CPUs: two wherever the board and Debian's
#                  kernel for it have them, so that the frontend's users and its worker run side
#                  by side for real; raspi0 has one core, and the 4kc-malta kernel's SMP needs a
#                  multi-threaded core that qemu's Malta does not give it
#   zt_cpus        CPUs the guest must see (nproc)
#   zt_console     the serial console the kernel writes to
#   zt_append      extra kernel command-line arguments
#   zt_dtb         device tree from the kernel image (path under usr/lib/linux-image-<version>/)
#   zt_fe_dt       1: the guest boots with a device tree that also carries the frontends of
#                  scripts/qemu/zarn-fe.dtso (on top of zt_dtb, or of the tree qemu makes for
#                  its machine); for the machines that boot with a device tree
#   zt_uname_m     what uname -m prints in the guest
ZARN_QEMU_ALL_TARGETS="x86-64 armv7 armv6 mips"

zarn_target() {
	zt_name=$1
	zt_dtb="" zt_append="" zt_fe_dt=""
	case "$1" in
	x86-64)
		zt_debarch=amd64 zt_flavour=amd64 zt_arch=x86 zt_cross="" zt_triplet=x86_64-linux-gnu
		zt_cmake_preset=gcc zt_qemu=qemu-system-x86_64
		zt_qemu_args="-accel tcg -m 1024 -smp 2"
		zt_console=ttyS0 zt_uname_m=x86_64 zt_cpus=2
		;;
	armv7)
		zt_debarch=armhf zt_flavour=armmp zt_arch=arm zt_cross=arm-linux-gnueabihf-
		zt_triplet=arm-linux-gnueabihf zt_cmake_preset=cross-armv7 zt_qemu=qemu-system-arm
		zt_qemu_args="-M virt -cpu cortex-a15 -m 1024 -smp 2"
		zt_console=ttyAMA0 zt_uname_m=armv7l zt_cpus=2
		zt_fe_dt=1
		;;
	armv6)
		zt_debarch=armel zt_flavour=rpi zt_arch=arm zt_cross=arm-linux-gnueabi-
		zt_triplet=arm-linux-gnueabi zt_cmake_preset=cross-armv6 zt_qemu=qemu-system-arm
		zt_qemu_args="-M raspi0 -m 512"
		zt_console=ttyAMA0 zt_uname_m=armv6l zt_cpus=1
		# qemu's raspi0 lacks the power-domain block this driver probes.
		zt_append="initcall_blacklist=bcm2835_power_driver_init"
		zt_dtb=bcm2835-rpi-zero.dtb
		;;
	mips)
		zt_debarch=mipsel zt_flavour=4kc-malta zt_arch=mips zt_cross=mipsel-linux-gnu-
		zt_triplet=mipsel-linux-gnu zt_cmake_preset=cross-mipsel zt_qemu=qemu-system-mipsel
		zt_qemu_args="-M malta -cpu 24Kf -m 512"
		zt_console=ttyS0 zt_uname_m=mips zt_cpus=1
		;;
	*)
		echo "unknown real-kernel target '$1' (accepted: $ZARN_QEMU_ALL_TARGETS)" >&2
		return 2
		;;
	esac
}
