#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Writes the seed corpus of zarn_fuzz into fuzz/corpus/ (the files are checked in; this script
# makes them again, byte for byte). A seed is the length of its operation bytes (two bytes,
# big-endian), the operations in order, then the bus bytes it wants in transfer order. The grammars
# are in fuzz/zarn_fuzz.cpp; run the harness on a seed with ZARN_FUZZ_TRACE=1 to see its transfers.
set -euo pipefail
cd "$(dirname "$0")"
out=corpus
rm -rf "$out"
mkdir -p "$out"

# seed NAME "OPERATION BYTES" ["BUS BYTES"], bytes in hexadecimal.
seed() {
	local name=$1 i bytes
	local -a ops=($2) bus=(${3:-})
	bytes=$(printf '\\x%02X\\x%02X' $((${#ops[@]} >> 8)) $((${#ops[@]} & 255)))
	for i in "${ops[@]}" "${bus[@]}"; do bytes+="\\x$i"; done
	printf "$bytes" >"$out/$name"
}

# Operations: 00 attach (bus mode, clock mode), 01 init, 02 sleep, 03 tune (system, frequency,
# bandwidth, symbol rate, modulation, stream id; numbers big-endian), 04 lock report, 05 SNR,
# 06 BER, 07 uncorrected blocks, 08 signal strength, 09 parameter report, 0A the tune in steps (the
# arguments of 03, then the most polls to make, 00: to the end), 0B one lock poll.
# System byte: 00 DVB-T, 01 DVB-T2, 02 DVB-C, else (byte >> 3) as it is. Stream id 80000000: none.
readings="04 05 06 07 08 09"
t2_474="03 01 1C 40 AA 80 00 7A 12 00 00 00 00 00 00 00 00 00 01"
t_506="03 00 1E 28 F2 80 00 7A 12 00 00 00 00 00 00 80 00 00 00"
t_538="03 00 20 11 3A 80 00 7A 12 00 00 00 00 00 00 80 00 00 00"
c_346="03 02 14 9F 8A 80 00 7A 12 00 00 69 49 20 05 80 00 00 00"
t2_1m7="03 01 1C 40 AA 80 00 19 F0 A0 00 00 00 00 00 00 00 00 00"
annex_c="03 93 14 9F 8A 80 00 7A 12 00 00 69 49 20 05 80 00 00 00"

# Bus: 00-7F the transfer as the input says (a read's bytes follow), 80-9F a run of good
# transfers (80: this one only), A0-BF a run of busy ones, C0-FF a failed transfer.
part_info_rev() { echo "00 80 1C 00 $1 41 00 00 00 00 00 00 00 00"; }
# First initialisation up to the demodulator's part-information reply, with no tuner image: gate,
# wake-up check, power-up, part information, start, 41 properties, xout, wake-up 1 and 2, part
# information: 96 transfers (81 is 65 of them, then 31 single ones).
to_demod_part_info="81 $(printf '80 %.0s' {1..31})"

seed bringup-cycle "01 01 02 01"
seed attach-modes "00 02 81 01 00 01 11 01 02 01"
seed init-tuner-image "01" "80 00 80 80 00 80 80 $(part_info_rev 32)"
seed init-record-patch "01" "$to_demod_part_info $(part_info_rev 33)"
seed init-line-patch "01" "$to_demod_part_info $(part_info_rev 34)"
seed init-gate-lost "01 08" "C2"
seed init-silent "01 04" "BF BF BF"
seed tune-t2-readings "01 $t2_474 $readings"
seed tune-t-t2in-t "01 $t_506 $t_538 04 09"
seed tune-c-readings "01 $c_346 $readings 02 01 $c_346 04"
seed tune-annex-c "01 $annex_c 04 05 09"
seed tune-t2-1m7 "01 $t2_1m7 04"
# The tune in steps: to the end on a channel that locks at the second poll (148 good transfers up
# to the first DD status poll: 82 is 129 of them, then 19 single ones; the first reply shows
# nothing, the second dl and DVB-T2), polled again after the end; then stopped after two polls
# and polled on between readings.
seed tune-stepped "01 0A ${t2_474#03 } 00 0B 04" \
	"82 $(printf '80 %.0s' {1..19}) 00 00 80 00 00 00 00 00 00 00 00 00 80 00 04 07 00 00 00 00"
seed tune-stepped-stopped "01 0A ${t_538#03 } 02 04 0B 09 0B"
echo "wrote $(ls "$out" | wc -l) seeds to fuzz/$out"
