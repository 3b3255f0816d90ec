#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Line and branch coverage of the core reached by a fuzzing corpus: builds the harness with
# clang's source-based coverage (no sanitizers) into build/fuzz-cov, replays every input of the
# given directories once and reports v4l/zarn_op.cpp.
#   fuzz/coverage.sh CORPUS_DIR...        (e.g. fuzz/coverage.sh build/fuzz/corpus fuzz/corpus)
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 CORPUS_DIR..." >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build/fuzz-cov
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	-DCMAKE_CXX_COMPILER=clang++ -DZARN_FUZZ=ON -DZARN_BUILD_TESTS=OFF -DZARN_BUILD_TOOLS=OFF \
	-DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$dir" --target zarn_fuzz >/dev/null
rm -f "$dir"/*.profraw
LLVM_PROFILE_FILE="$dir/replay-%p.profraw" "$dir/fuzz/zarn_fuzz" -runs=0 "$@" >/dev/null 2>&1
llvm-profdata-14 merge -sparse "$dir"/*.profraw -o "$dir/replay.profdata"
llvm-cov-14 report "$dir/fuzz/zarn_fuzz" -instr-profile="$dir/replay.profdata" "$root/v4l/zarn_op.cpp"
