#!/usr/bin/env bash
# The zarn frontend in a real kernel, on every real-kernel target: for each, Debian 12's kernel
# of that processor boots under qemu (software emulation) with Linux's DVB core, the zarn modules
# on the virtual I2C bus and the simulator as the bus server, and the target's dvb-fe-tool,
# dvbv5-zap and dvbv5-scan drive the frontend (scripts/qemu/run-target.sh; the targets are in
# scripts/qemu/targets.sh, what the guest checks in scripts/qemu/tests.conf).
#
# Environment: ZARN_QEMU_TARGETS  targets to run, in order (default: x86-64 armv7 armv6 mips)
#              ZARN_QEMU_WORK     work directory; each target gets ZARN_QEMU_WORK/TARGET
#                                 (default build-qemu/TARGET in the tree)
#              ZARN_QEMU_TIMEOUT  seconds each guest may run (default 900)
# The last line is "N passed, M failed", the checks of all targets together; the exit code is
# non-zero on any failure.
set -uo pipefail
[ -n "${ZARN_QEMU_WORK:-}" ] && ZARN_QEMU_WORK=$(realpath -m "$ZARN_QEMU_WORK")
cd "$(dirname "$0")/../.."
. scripts/qemu/targets.sh

targets=${ZARN_QEMU_TARGETS:-$ZARN_QEMU_ALL_TARGETS}
for t in $targets; do
	zarn_target "$t" || exit 2
done

passed=0
failed=0
summary=()
stage_start=$(date +%s)
for t in $targets; do
	echo "--- real-kernel target $t"
	t0=$(date +%s)
	log=$(mktemp)
	if [ -n "${ZARN_QEMU_WORK:-}" ]; then
		ZARN_QEMU_WORK=$ZARN_QEMU_WORK/$t bash scripts/qemu/run-target.sh "$t" | tee "$log"
	else
		bash scripts/qemu/run-target.sh "$t" | tee "$log"
	fi
	rc=${PIPESTATUS[0]}
	counts=$(tail -n 1 "$log")
	guest=$(sed -n 's/^[^ ]* guest: \(booted to init in .* s in all\);.*/\1/p' "$log")
	rm -f "$log"
	p=$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1/p' <<<"$counts")
	f=$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\2/p' <<<"$counts")
	if [ -z "$p" ]; then
		# It ended without its closing line (killed, or a usage error).
		p=0 f=1
	fi
	if [ $rc -ne 0 ] && [ "$f" -eq 0 ]; then
		f=1
	fi
	passed=$((passed + p))
	failed=$((failed + f))
	verdict=PASS
	[ $rc -eq 0 ] || verdict=FAIL
	summary+=("$verdict $t: $p passed, $f failed, $(($(date +%s) - t0)) s${guest:+ (guest $guest)}")
done

echo "--- real-kernel targets"
printf '%s\n' "${summary[@]}"
echo "stage time: $(($(date +%s) - stage_start)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
