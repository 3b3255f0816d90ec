#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# A bounded libFuzzer run of the core (fuzz/zarn_fuzz.cpp) under AddressSanitizer and
# UndefinedBehaviorSanitizer, starting from the checked-in seeds in fuzz/corpus/. A finding (a
# crash, a sanitizer report, a broken invariant or a hang) fails the stage; the input that caused
# it is kept in build/fuzz/findings/ (replay: build/fuzz/fuzz/zarn_fuzz FILE).
#   ZARN_FUZZ_SECONDS  how long to fuzz (default 60)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
# clang only recommends its sanitizer and fuzzer runtimes.
zarn_apt_install "${ZARN_HOST_PACKAGES[@]}" libclang-rt-14-dev
jobs=$(zarn_jobs)
seconds=${ZARN_FUZZ_SECONDS:-60}
dir=build/fuzz

zarn_step configure cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	-DCMAKE_CXX_COMPILER=clang++ -DZARN_SANITIZE=address,undefined -DZARN_FUZZ=ON \
	-DZARN_BUILD_TESTS=OFF -DZARN_BUILD_TOOLS=OFF -DZARN_CCACHE=ON "${ZARN_STAGE_CMAKE_ARGS[@]}" >/dev/null
zarn_step build cmake --build "$dir" -j "$jobs" --target zarn_fuzz

# The seeds stay as checked in: what the run adds goes to a corpus of its own.
rm -rf "$dir/corpus" "$dir/findings"
mkdir -p "$dir/corpus" "$dir/findings"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
fuzz_start=$(zarn_now)
(cd "$dir" && ./fuzz/zarn_fuzz -fork="$jobs" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
	-max_len=4096 -artifact_prefix=findings/ corpus ../../fuzz/corpus) >"$dir/fuzz.log" 2>&1 || status=$?
fuzzed=$(awk -v a="$fuzz_start" -v b="$(zarn_now)" 'BEGIN { printf "%.0f", b - a }')
zarn_step_record fuzz "$fuzzed" "$status"
grep -E '^#[0-9]+: cov' "$dir/fuzz.log" | tail -1 || true
if [ "$status" -ne 0 ] || [ -n "$(ls -A "$dir/findings")" ]; then
	tail -60 "$dir/fuzz.log"
	echo "FAIL: the fuzzer found something (exit $status): $(ls "$dir/findings")" >&2
	exit 1
fi
echo "fuzzed $seconds s: no finding; corpus $(ls "$dir/corpus" | wc -l) inputs"
# The seconds the fuzzer ran: as it says itself ("fuzzed for N seconds" of the fork mode), or the
# wall time of its run.
said=$(sed -n 's/^INFO: fuzzed for \([0-9]*\) seconds.*/\1/p' "$dir/fuzz.log" | tail -n 1)
zarn_count fuzz_seconds "${said:-$fuzzed}"
