#!/usr/bin/env bash
# The zarn frontend in a real kernel: Debian's kernel, matching the installed headers, boots under
# qemu (software emulation) with Linux's DVB core, the zarn modules on the virtual I2C bus and the
# simulator as the bus server; dvb-fe-tool, dvbv5-zap and dvbv5-scan drive the frontend. What the
# guest checks is in scripts/qemu/tests.conf, its channels in scripts/qemu/*.conf.
#
# Environment: ZARN_QEMU_WORK  work directory (default build-qemu-dvb in the tree)
#              ZARN_QEMU_TIMEOUT  seconds the guest may run (default 900)
# The last line is "N passed, M failed"; the exit code is non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

top=$PWD
work=${ZARN_QEMU_WORK:-$top/build-qemu-dvb}
guest_timeout=${ZARN_QEMU_TIMEOUT:-900}
mkdir -p "$work"
passed=0
failed=0
stage_start=$(date +%s)

pass() { passed=$((passed + 1)); echo "PASS $*"; }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }
finish() {
	echo "stage time: $(($(date +%s) - stage_start)) s"
	echo "$passed passed, $failed failed"
	[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
	exit $?
}
# step NAME SECONDS CMD...: runs a host step (a program, or a function of this script) with a
# time-out; its output goes to work/NAME.log and is shown when it fails. A failed host step ends
# the stage: later steps need its result.
step() {
	local name=$1 secs=$2
	shift 2
	local log="$work/$name.log" t0 rc
	t0=$(date +%s)
	export -f "$1" 2>/dev/null
	timeout -k 10 "$secs" bash -o pipefail -c '. scripts/lib.sh; "$@"' step "$@" >"$log" 2>&1
	rc=$?
	if [ $rc -eq 0 ]; then
		pass "$name ($(($(date +%s) - t0)) s)"
	else
		[ $rc -eq 124 ] && echo "$name: timed out after $secs s"
		tail -n 40 "$log" | sed 's/^/  | /'
		fail "$name (exit code $rc, log $log)"
		finish
	fi
}

install_packages() {
	zarn_apt_install "${ZARN_HOST_PACKAGES[@]}" make gcc libc6-dev kmod xz-utils \
		qemu-system-x86 busybox-static cpio dvb-tools linux-headers-amd64
}
step packages 1200 install_packages

# The kernel whose headers are installed: /usr/src/linux-headers-VERSION (the newest, if several).
headers_version() {
	kdir=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V | tail -n 1)
	kver=${kdir#/usr/src/linux-headers-}
	[ -n "$kdir" ] && [ -f "$kdir/Makefile" ]
}
if ! headers_version; then
	fail "kernel headers: no /usr/src/linux-headers-*-amd64"
	finish
fi
echo "kernel version from $kdir: $kver"

# The image of that version, unpacked into the work directory (/boot stays as it is).
fetch_image() {
	[ -f "$img/boot/vmlinuz-$kver" ] && [ -d "$img/lib/modules/$kver/kernel" ] && return 0
	rm -rf "$img" "$work/debs"
	mkdir -p "$work/debs"
	(cd "$work/debs" && apt-get download -o APT::Sandbox::User=root "linux-image-$kver") &&
		dpkg-deb -x "$work"/debs/linux-image-"$kver"_*.deb "$img" &&
		[ -f "$img/boot/vmlinuz-$kver" ]
}
export kdir kver work img=$work/image-$kver
export -f fetch_image
fetch_start=$(date +%s)
if timeout -k 10 600 bash -c fetch_image >"$work/kernel-image.log" 2>&1; then
	echo "kernel image $kver in $img ($(($(date +%s) - fetch_start)) s)"
else
	# Headers installed long ago may be of an image the archive no longer has: take the
	# archive's current headers and their image.
	echo "no image for $kver in the archive; updating linux-headers-amd64"
	timeout -k 10 900 $SUDO apt-get install -y -qq --only-upgrade linux-headers-amd64 \
		>>"$work/kernel-image.log" 2>&1
	headers_version
	echo "kernel version from $kdir: $kver"
	export kdir kver img=$work/image-$kver
fi
step kernel-image 600 fetch_image

build_modules() {
	rm -rf "$work/src"
	mkdir -p "$work/src"
	cp -a kernel v4l "$work/src/"
	make -C "$kdir" M="$work/src/kernel" KCFLAGS=-Werror modules &&
		make -C "$kdir" M="$work/src/kernel/vi2c" KCFLAGS=-Werror modules &&
		mkdir -p "$work/ko" &&
		cp "$work/src/kernel/zarn_fe.ko" "$work/src/kernel/vi2c/zarn_vi2c.ko" \
			"$work/src/kernel/vi2c/zarn_board.ko" "$work/ko/" &&
		modinfo -F vermagic "$work/ko/zarn_fe.ko" | grep -q "^$kver "
}
step modules 900 build_modules

build_server() {
	cmake -S . -B "$work/host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARN_BUILD_TESTS=OFF &&
		cmake --build "$work/host" --target zarn-vi2c-server -j "$(zarn_jobs)" &&
		server=$work/host/tools/zarn-vi2c-server/zarn-vi2c-server &&
		! readelf -l "$server" | grep -q "INTERP" &&
		cp "$server" "$work/zarn-vi2c-server"
}
step server 1800 build_server

step initramfs 300 scripts/qemu/make-initramfs.sh "$work/initramfs.cpio.gz" \
	"$img/lib/modules/$kver" "$work/ko" "$work/zarn-vi2c-server" scripts/qemu

# The guest writes its verdict to the isa-debug-exit port: qemu exits with 2*v+1, so 33 for
# "all passed" (0x10) and 35 for "something failed" (0x11). Anything else is a guest that did
# not get to the end: a panic (-no-reboot, panic=-1), a hang (timeout) or a qemu failure.
serial=$work/serial.log
rm -f "$serial"
echo "booting $kver under qemu (tcg), serial console in $serial"
boot_start=$(date +%s)
timeout -k 10 "$guest_timeout" qemu-system-x86_64 -accel tcg -m 1024 -smp 1 -nographic \
	-no-reboot -nic none -monitor none -serial "file:$serial" \
	-device isa-debug-exit,iobase=0xf4,iosize=0x04 \
	-kernel "$img/boot/vmlinuz-$kver" -initrd "$work/initramfs.cpio.gz" \
	-append "console=ttyS0 panic=-1 quiet loglevel=4" </dev/null >"$work/qemu.log" 2>&1
qemu_rc=$?
guest_time=$(($(date +%s) - boot_start))

# What the guest printed, from its first line on (the firmware's screen control codes before
# it are noise).
if grep -aq "zarn-guest:" "$serial" 2>/dev/null; then
	sed -n '/zarn-guest:/,$p' "$serial" | sed '1s/^.*zarn-guest:/zarn-guest:/' | tr -d '\r'
else
	echo "the guest printed nothing of its own; the end of the serial log:"
	tail -n 60 "$serial" 2>/dev/null | tr -d '\r' | sed 's/^/  | /'
	sed 's/^/  qemu| /' "$work/qemu.log"
fi
guest_pass=$(grep -ac "^RESULT PASS" "$serial" 2>/dev/null)
guest_fail=$(grep -ac "^RESULT FAIL" "$serial" 2>/dev/null)
passed=$((passed + guest_pass))
failed=$((failed + guest_fail))
up=$(grep -ao "zarn-guest: up at [0-9.]* s" "$serial" | grep -o "[0-9.]* s")
echo "guest: booted to init in ${up:-?}, ran $guest_time s in all; qemu exit code $qemu_rc"
case $qemu_rc in
33) pass "guest ran to the end, all its checks passed" ;;
35) fail "guest ran to the end with failed checks" ;;
124 | 137) fail "guest did not finish within $guest_timeout s" ;;
*) fail "guest stopped without a verdict (qemu exit code $qemu_rc)" ;;
esac
finish
