#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The zarn frontend in a real kernel, on every real-kernel target: for each, Debian 12's kernel
# of that processor boots under qemu (software emulation) with Linux's DVB core, the zarn modules
# on the virtual I2C bus and the simulator as the bus server, and the target's dvb-fe-tool,
# dvbv5-zap and dvbv5-scan drive the frontend (scripts/qemu/run-target.sh; the targets are in
# scripts/qemu/targets.sh, what the guest checks in scripts/qemu/tests.conf).
#
# Environment: ZARN_QEMU_TARGETS  targets to run, in order (default: x86-64 armv7 armv6 mips)
#              ZARN_QEMU_JOBS     targets run at the same time (default 1: one after the other,
#                                 output as it comes; with more, each target's output is shown
#                                 once it has ended, in the order of the targets)
#              ZARN_QEMU_WORK     work directory; each target gets ZARN_QEMU_WORK/TARGET
#                                 (default build-qemu/TARGET in the tree)
#              ZARN_QEMU_TIMEOUT  seconds each guest may run (default 900)
# The last line is "N passed, M failed", the checks of all targets together; the exit code is
# non-zero on any failure.
set -uo pipefail
[ -n "${ZARN_QEMU_WORK:-}" ] && ZARN_QEMU_WORK=$(realpath -m "$ZARN_QEMU_WORK")
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. scripts/qemu/targets.sh

targets=${ZARN_QEMU_TARGETS:-$ZARN_QEMU_ALL_TARGETS}
for t in $targets; do
	zarn_target "$t" || exit 2
done
jobs=${ZARN_QEMU_JOBS:-1}
case "$jobs" in
[1-9] | [1-9][0-9]) ;;
*)
	echo "ZARN_QEMU_JOBS='$jobs': accepted is a number of targets from 1 up" >&2
	exit 2
	;;
esac
base=${ZARN_QEMU_WORK:-$PWD/build-qemu}
stage_start=$(date +%s)

# run TARGET: its whole test, output to base/TARGET/run-target.log, exit code to .rc beside it.
run() {
	local dir=$base/$1 t0
	mkdir -p "$dir"
	rm -f "$dir/run-target.rc"
	t0=$(date +%s)
	if [ "$jobs" -eq 1 ]; then
		echo "--- real-kernel target $1"
		ZARN_QEMU_WORK=$dir bash scripts/qemu/run-target.sh "$1" | tee "$dir/run-target.log"
		echo "${PIPESTATUS[0]} $(($(date +%s) - t0))" >"$dir/run-target.rc"
	else
		ZARN_QEMU_WORK=$dir bash scripts/qemu/run-target.sh "$1" >"$dir/run-target.log" 2>&1
		echo "$? $(($(date +%s) - t0))" >"$dir/run-target.rc"
	fi
}

if [ "$jobs" -eq 1 ]; then
	for t in $targets; do run "$t"; done
else
	# At most $jobs runs at a time; their logs are shown in the order of the targets.
	running=0
	for t in $targets; do
		if [ $running -ge "$jobs" ]; then
			wait -n
			running=$((running - 1))
		fi
		run "$t" &
		running=$((running + 1))
	done
	wait
	for t in $targets; do
		echo "--- real-kernel target $t"
		cat "$base/$t/run-target.log"
	done
fi

passed=0
failed=0
echo "--- real-kernel targets"
for t in $targets; do
	log=$base/$t/run-target.log
	rc=1 secs="?"
	[ -f "$base/$t/run-target.rc" ] && read -r rc secs <"$base/$t/run-target.rc"
	touch "$log"
	counts=$(tail -n 1 "$log")
	guest=$(sed -n 's/^[^ ]* guest: \(booted to init in .* s in all\);.*/\1/p' "$log")
	p=$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1/p' <<<"$counts")
	f=$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\2/p' <<<"$counts")
	if [ -z "$p" ]; then
		# It ended without its closing line (killed, or a usage error).
		p=0 f=1
	fi
	if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
		f=1
	fi
	passed=$((passed + p))
	failed=$((failed + f))
	zarn_count "guest_checks.$t" "$p" >/dev/null
	zarn_count "guest_failed.$t" "$f" >/dev/null
	verdict=PASS
	[ "$rc" -eq 0 ] || verdict=FAIL
	echo "$verdict $t: $p passed, $f failed, $secs s${guest:+ (guest $guest)}"
done
echo "stage time: $(($(date +%s) - stage_start)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
