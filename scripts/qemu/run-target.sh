#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The zarn frontend in a real kernel, on one target of scripts/qemu/targets.sh: Debian 12's kernel
# of the target boots under qemu (software emulation) with Linux's DVB core, the zarn modules on
# the virtual I2C bus and the simulator as the bus server; dvb-fe-tool, dvbv5-zap and dvbv5-scan
# of the target's architecture drive the frontend. What the guest checks is in
# scripts/qemu/tests.conf, its channels in scripts/qemu/*.conf.
#
# usage: run-target.sh TARGET        TARGET: x86-64, armv7, armv6 or mips
# Environment: ZARN_QEMU_WORK     work directory (default build-qemu/TARGET in the tree)
#              ZARN_QEMU_TIMEOUT  seconds the guest may run (default 900)
#              ZARN_CACHE_DIR     where downloaded packages are kept (default /var/cache/zarn)
#              ZARN_QEMU_IDLE_STEPS  a command prefix (e.g. "chrt --idle 0") for the host steps
#                                 (the programs' build, the initramfs...), not for the guest's
#                                 qemu: scripts/test.sh runs them at the idle priority beside
#                                 other guests
#              ZARN_QEMU_KERNEL_WORK  stage 60's work directory (ZARN_KERNEL_WORK there): the
#                                 kernel it unpacked and the modules it built and checked for the
#                                 target are taken from KERNEL_WORK/TARGET and KERNEL_WORK/TARGET/
#                                 modules instead of fetching and building them again (default:
#                                 none; scripts/test.sh sets it)
#              ZARN_DKMS_KO       a zarn_fe.ko that dkms built (default: stage 65's, in
#                                 build-packages/dkms-ko/), loaded instead of the tree's own build
#                                 when it is for the target's kernel
# The last line is "N passed, M failed"; the exit code is non-zero on any failure.
set -uo pipefail
# A relative ZARN_QEMU_WORK is taken from where the script is called.
[ -n "${ZARN_QEMU_WORK:-}" ] && ZARN_QEMU_WORK=$(realpath -m "$ZARN_QEMU_WORK")
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. scripts/qemu/targets.sh

if [ $# -ne 1 ]; then
	echo "usage: $0 TARGET (TARGET: $ZARN_QEMU_ALL_TARGETS)" >&2
	exit 2
fi
zarn_target "$1" || exit 2
top=$PWD
work=${ZARN_QEMU_WORK:-$top/build-qemu/$zt_name}
guest_timeout=${ZARN_QEMU_TIMEOUT:-900}
mkdir -p "$work"
work=$(realpath "$work")
passed=0
failed=0
stage_start=$(date +%s)

pass() { passed=$((passed + 1)); echo "PASS $*"; }
fail() { failed=$((failed + 1)); echo "FAIL $*"; }
finish() {
	echo "$zt_name: $(($(date +%s) - stage_start)) s in all"
	echo "$passed passed, $failed failed"
	[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
	exit $?
}
# step NAME SECONDS CMD...: runs a host step (a program, or a function of this script) with a
# time-out; its output goes to work/NAME.log and is shown when it fails. A failed host step ends
# the run: later steps need its result.
step() {
	local name=$1 secs=$2
	shift 2
	local log="$work/$name.log" t0 rc
	t0=$(date +%s)
	export -f "$1" 2>/dev/null
	# shellcheck disable=SC2086
	timeout -k 10 "$secs" ${ZARN_QEMU_IDLE_STEPS:-} bash -o pipefail -c '. scripts/lib.sh; "$@"' step "$@" >"$log" 2>&1
	rc=$?
	zarn_step_record "$zt_name $name" "$(($(date +%s) - t0))" $rc
	if [ $rc -eq 0 ]; then
		pass "$zt_name $name ($(($(date +%s) - t0)) s)"
	else
		[ $rc -eq 124 ] && echo "$name: timed out after $secs s"
		tail -n 40 "$log" | sed 's/^/  | /'
		fail "$zt_name $name (exit code $rc, log $log)"
		finish
	fi
}

# Host packages: the build tools, the target's qemu and (for a foreign target) its cross
# compiler, which builds both the modules and the static bus server; and dpkg's foreign
# architecture of the target, whose kernel and user space are downloaded.
case "$zt_qemu" in
qemu-system-x86_64) qemu_pkg=qemu-system-x86 ;;
qemu-system-mips*) qemu_pkg=qemu-system-mips ;;
*) qemu_pkg=$zt_qemu ;;
esac
host_pkgs=("${ZARN_HOST_PACKAGES[@]}" make gcc libc6-dev kmod libelf1 xz-utils cpio "$qemu_pkg")
[ -n "$zt_cross" ] && host_pkgs+=("g++-${zt_cross%-}")
[ -n "$zt_fe_dt" ] && host_pkgs+=("${ZARN_DT_PACKAGES[@]}")
# Runs of several targets at the same time take turns here: apt and dpkg take one caller at a
# time and fail the others.
install_packages() {
	local lock=${ZARN_CACHE_DIR:-/var/cache/zarn}/.apt.lock
	mkdir -p "$(dirname "$lock")" && exec 9>>"$lock" && flock -w 1100 9 &&
		zarn_foreign_archs "$1" && shift && zarn_apt_install "$@"
}
step packages 1200 install_packages "$zt_debarch" "${host_pkgs[@]}"

# The kernel: image, modules, device trees and headers, unpacked into work/kernel; or the one
# stage 60 unpacked, with the modules it built (ZARN_QEMU_KERNEL_WORK).
kwork=${ZARN_QEMU_KERNEL_WORK:-}
[ -z "$kwork" ] || kwork=$kwork/$zt_name
if [ -n "$kwork" ]; then
	# stage_kernel DIR: stage 60's kernel of the target: its kernel.env and the image it names.
	stage_kernel() {
		[ -f "$1/kernel.env" ] || { echo "no $1/kernel.env: stage 60 did not fetch the $zt_name kernel"; return 1; }
		(. "$1/kernel.env" && [ -f "$image" ] && [ -d "$moddir" ] && echo "kernel $kver, image $image, modules $moddir")
	}
	step kernel 60 stage_kernel "$kwork"
	# shellcheck disable=SC1091
	. "$kwork/kernel.env"
else
	step kernel 900 scripts/kernel/fetch.sh "$zt_name" "$work/kernel"
	# shellcheck disable=SC1091
	. "$work/kernel/kernel.env"
fi
echo "$zt_name: kernel $kver, image $image"

# build_modules TARGET KDIR OUTDIR KVER: the zarn modules, of the image's kernel release.
build_modules() {
	scripts/kernel/build-modules.sh "$1" "$2" "$3" &&
		modinfo -F vermagic "$3/zarn_fe.ko" | grep -q "^$4 "
}
# stage_modules FROM OUTDIR KVER: the modules stage 60 built and checked (build-modules.sh), of
# the image's kernel release.
stage_modules() {
	local ko
	rm -rf "$2" && mkdir -p "$2" || return 1
	for ko in zarn_fe zarn_vi2c zarn_board; do
		[ -f "$1/$ko.ko" ] || { echo "no $1/$ko.ko: stage 60 did not build it"; return 1; }
		modinfo -F vermagic "$1/$ko.ko" | grep -q "^$3 " ||
			{ echo "$1/$ko.ko is for $(modinfo -F vermagic "$1/$ko.ko"), not $3"; return 1; }
		cp "$1/$ko.ko" "$2/" && echo "$ko.ko from $1: $(modinfo -F vermagic "$2/$ko.ko")"
	done
}
if [ -n "$kwork" ]; then
	step modules 60 stage_modules "$kwork/modules" "$work/ko" "$kver"
else
	step modules 900 build_modules "$zt_name" "$kdir" "$work/ko" "$kver"
fi

# The frontend module the package builds: stage 65 leaves the one dkms built for this kernel (from
# the images the core carries) in ZARN_DKMS_KO's directory; the guest then loads it instead of
# the tree's own build, so that the package is what runs in the kernel.
dkms_ko=${ZARN_DKMS_KO:-$PWD/build-packages/dkms-ko/zarn_fe.ko}
if [ -f "$dkms_ko" ] && [ "$(cat "$(dirname "$dkms_ko")/kver" 2>/dev/null)" = "$kver" ]; then
	cp "$dkms_ko" "$work/ko/zarn_fe.ko"
	echo "$zt_name: zarn_fe.ko is the module dkms built ($dkms_ko, vermagic $(modinfo -F vermagic "$dkms_ko"))"
fi

step userland 1800 scripts/qemu/userland.sh "$zt_name" "$work"

step initramfs 300 scripts/qemu/make-initramfs.sh "$work/initramfs.cpio.gz" "$moddir" "$work/ko" \
	"$work/userland" "$work/tools" scripts/qemu

# --- the guest
# It ends with the line "zarn-guest: verdict PASS" (or FAIL) and powers off, which ends qemu. A
# guest that printed its verdict but is still running after poweroff_grace seconds is stopped
# here; one that never gets to the verdict is stopped by the time-out (a panic ends qemu by
# itself: -no-reboot, panic=-1).
serial=$work/serial.log
poweroff_grace=20
# A guest whose console stays silent this long has frozen: the longest quiet step, the scan,
# prints after well under a minute even on the slowest target.
stall_limit=${ZARN_QEMU_STALL:-240}
# slab_nomerge keeps every slab cache apart, so that a module's own cache that still holds objects
# when the module goes (a frontend never released) is reported in the kernel log.
qemu_cmd=("$zt_qemu" $zt_qemu_args -nographic -no-reboot -nic none -monitor none
	-serial "file:$serial" -kernel "$image" -initrd "$work/initramfs.cpio.gz"
	-append "console=$zt_console panic=-1 quiet loglevel=4 slab_nomerge${zt_append:+ $zt_append}")
dtb=""
if [ -n "$zt_dtb" ]; then
	if [ -z "$dtbdir" ] || [ ! -f "$dtbdir/$zt_dtb" ]; then
		fail "$zt_name: no device tree $zt_dtb in the kernel image (dtbdir '${dtbdir}')"
		finish
	fi
	dtb=$dtbdir/$zt_dtb
fi

# fe_device_tree OUTDIR BASE QEMU_CMD...: OUTDIR/guest.dtb, the tree BASE (or, when BASE is empty,
# the one qemu makes for the machine of QEMU_CMD, dumped with the boot's own arguments) with the
# overlay scripts/qemu/zarn-fe.dtso applied, and its frontend nodes checked against the binding
# (scripts/kernel/check-binding.sh). A warning of dtc on the overlay fails too. guest.dts beside
# it is the same tree as text.
fe_device_tree() {
	local out=$1 base=$2
	shift 2
	rm -rf "$out" && mkdir -p "$out" || return 1
	if [ -z "$base" ]; then
		base=$out/machine.dtb
		"$@" -machine dumpdtb="$base" || return 1
	fi
	dtc -I dts -O dtb -o "$out/zarn-fe.dtbo" scripts/qemu/zarn-fe.dtso 2>"$out/dtc.log" || {
		cat "$out/dtc.log"
		return 1
	}
	if [ -s "$out/dtc.log" ]; then
		cat "$out/dtc.log"
		return 1
	fi
	fdtoverlay -i "$base" -o "$out/guest.dtb" "$out/zarn-fe.dtbo" &&
		dtc -q -I dtb -O dts -o "$out/guest.dts" "$out/guest.dtb" &&
		bash scripts/kernel/check-binding.sh "$out/guest.dtb"
}
if [ -n "$zt_fe_dt" ]; then
	step devicetree 300 fe_device_tree "$work/devicetree" "$dtb" "${qemu_cmd[@]}"
	dtb=$work/devicetree/guest.dtb
fi
[ -n "$dtb" ] && qemu_cmd+=(-dtb "$dtb")

# boot: one run of the guest; sets qemu_rc, guest_time, stopped and froze.
boot() {
	rm -f "$serial"
	echo "booting $kver under $zt_qemu, serial console in $serial"
	echo "  ${qemu_cmd[*]}"
	boot_start=$(date +%s)
	timeout -k 10 "$guest_timeout" "${qemu_cmd[@]}" </dev/null >"$work/qemu.log" 2>&1 &
	qemu_pid=$!
	local verdict_seen="" size=-1 quiet_since now
	stopped="" froze=""
	quiet_since=$(date +%s)
	while kill -0 "$qemu_pid" 2>/dev/null; do
		now=$(date +%s)
		if [ -z "$verdict_seen" ] && grep -aq "^zarn-guest: verdict " "$serial" 2>/dev/null; then
			verdict_seen=$now
		fi
		if [ -n "$verdict_seen" ] && [ $((now - verdict_seen)) -ge $poweroff_grace ]; then
			# timeout passes the signal on to qemu.
			kill -TERM "$qemu_pid"
			stopped=$((now - verdict_seen))
			break
		fi
		if [ "$(stat -c %s "$serial" 2>/dev/null || echo 0)" != "$size" ]; then
			size=$(stat -c %s "$serial" 2>/dev/null || echo 0)
			quiet_since=$now
		elif [ -z "$verdict_seen" ] && [ $((now - quiet_since)) -ge "$stall_limit" ]; then
			kill -TERM "$qemu_pid"
			froze=$((now - quiet_since))
			break
		fi
		sleep 0.5
	done
	wait "$qemu_pid"
	qemu_rc=$?
	guest_time=$(($(date +%s) - boot_start))
	zarn_step_record "$zt_name guest" "$guest_time" "$qemu_rc"
	touch "$serial"
}

boot
if [ -n "$froze" ]; then
	# The emulated machine stopped: no console output at all, no time-out of the guest's own
	# steps firing. That is the emulator, not the frontend (a hung tool would be ended by the
	# guest's own time-outs and reported); show where it stopped and boot once more.
	echo "WARNING $zt_name guest froze: no console output for $froze s; its last lines:"
	tail -n 5 "$serial" | tr -d '\r' | sed 's/^/  | /'
	cp "$serial" "$work/serial-frozen.log"
	boot
fi

# What the guest printed, from its first line on (the firmware's screen control codes before
# it are noise).
if grep -aq "zarn-guest:" "$serial"; then
	sed -n '/zarn-guest:/,$p' "$serial" | sed '1s/^.*zarn-guest:/zarn-guest:/' | tr -d '\r'
else
	echo "the guest printed nothing of its own; the end of the serial log:"
	tail -n 60 "$serial" | tr -d '\r' | sed 's/^/  | /'
	sed 's/^/  qemu| /' "$work/qemu.log"
fi
guest_pass=$(grep -ac "^RESULT PASS" "$serial")
guest_fail=$(grep -ac "^RESULT FAIL" "$serial")
passed=$((passed + guest_pass))
failed=$((failed + guest_fail))
# The first line may follow the firmware's screen control codes on the same line.
up=$(tr -d '\r' <"$serial" | grep -ao "zarn-guest: up at .*" | head -n 1)
up_time=$(sed -n 's/^zarn-guest: up at \([0-9.]*\) s.*/\1/p' <<<"$up")
machine=$(sed -n 's/.*, machine \([^ ,]*\),.*/\1/p' <<<"$up")
cpus=$(sed -n 's/.*, \([0-9]*\) CPUs$/\1/p' <<<"$up")
verdict=$(tr -d '\r' <"$serial" | sed -n 's/^zarn-guest: verdict \([A-Z]*\)$/\1/p' | tail -n 1)
echo "$zt_name guest: booted to init in ${up_time:-?} s, ran $guest_time s in all; qemu exit code $qemu_rc"
if [ -n "$stopped" ]; then
	echo "$zt_name guest: still running $stopped s after its verdict (poweroff -f did not end qemu); stopped it"
fi
if [ -z "$up" ]; then
	fail "$zt_name guest never reported its processor (no 'zarn-guest: up at' line)"
elif [ "$machine" = "$zt_uname_m" ] && [ "$cpus" = "$zt_cpus" ]; then
	pass "$zt_name guest runs on $machine with $cpus CPUs"
else
	fail "$zt_name guest runs on '${machine}' with '${cpus}' CPUs, expected $zt_uname_m with $zt_cpus"
fi
case "$verdict" in
PASS) pass "$zt_name guest ran to the end, all its checks passed" ;;
FAIL) fail "$zt_name guest ran to the end with failed checks" ;;
*)
	if [ -n "$froze" ]; then
		fail "$zt_name guest froze twice (no console output for $froze s)"
	elif [ $qemu_rc -eq 124 ] || [ $qemu_rc -eq 137 ]; then
		fail "$zt_name guest did not finish within $guest_timeout s"
	else
		fail "$zt_name guest stopped without a verdict (qemu exit code $qemu_rc)"
	fi
	;;
esac
finish
