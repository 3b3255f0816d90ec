#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Builds the core with ZARN_FIRMWARE_DIR pointing at made-up vendor files, and checks that the
# library's four image arrays hold exactly the files' bytes. Then damages one file and checks that
# the build stops with the tool's message and leaves the tables it had made before as they were.
#   test_firmware_tool.sh --source DIR --work DIR --samples EXE --tool EXE --cc CC --cxx CXX --generator G
set -euo pipefail
source="" work="" samples="" tool="" cc="" cxx="" generator=""
while [ $# -gt 0 ]; do
	case "$1" in
	--source) source=$2; shift 2 ;;
	--work) work=$2; shift 2 ;;
	--samples) samples=$2; shift 2 ;;
	--tool) tool=$2; shift 2 ;;
	--cc) cc=$2; shift 2 ;;
	--cxx) cxx=$2; shift 2 ;;
	--generator) generator=$2; shift 2 ;;
	*) echo "test_firmware_tool: unknown option $1" >&2; exit 2 ;;
	esac
done
[ -n "$source" ] && [ -n "$work" ] && [ -n "$samples" ] && [ -n "$tool" ] && [ -n "$cxx" ] ||
	{ echo "test_firmware_tool: --source, --work, --samples, --tool and --cxx are needed" >&2; exit 2; }

rm -rf "$work"
mkdir -p "$work/fw"
"$samples" "$work/fw"
"$tool" --dir "$work/fw" --check

# The tool says what is missing and writes nothing.
mkdir -p "$work/partial"
cp "$work/fw/patch_A20.bin" "$work/partial/"
rc=0
"$tool" --dir "$work/partial" --output "$work/partial/tables.h" 2>"$work/partial.log" || rc=$?
[ "$(ls "$work/partial")" = "patch_A20.bin" ] || { echo "FAIL: files left: $(ls "$work/partial")" >&2; exit 1; }
[ "$rc" -eq 1 ] && grep -q "partial/patch_A30.bin: cannot open: No such file or directory" "$work/partial.log" &&
	[ ! -e "$work/partial/tables.h" ] ||
	{ echo "FAIL: missing files: exit $rc, $(cat "$work/partial.log")" >&2; exit 1; }

# Only the core is built (no tools, tests, reports or examples), with the tool the parent build
# made: building it again, with its command-line and formatting libraries, would be most of the run.
cmake -S "$source" -B "$work/build" -G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
	-DCMAKE_BUILD_TYPE=Release -DZARN_BUILD_TESTS=OFF -DZARN_BUILD_TOOLS=OFF -DZARN_FIRMWARE_DIR="$work/fw" \
	-DZARN_FWTABLES_EXECUTABLE="$tool" >"$work/configure.log" ||
	{ cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" --target zarn_core >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
tables="$work/build/v4l/zarn_fw_tables.h"
[ -f "$tables" ] || { echo "FAIL: the build made no tables at $tables" >&2; exit 1; }

"$cxx" -std=c++20 -I"$source/v4l" "$source/tests/firmware_embed_check.cpp" "$work/build/v4l/libzarn_core.a" \
	-o "$work/embed_check"
"$work/embed_check" "$work/fw"

# A line whose length byte is 17: the build must stop, naming the file and the line.
cp "$tables" "$work/tables.before"
printf '\x11' | dd of="$work/fw/patch_B40.bin" bs=1 seek=$((17 * 40)) conv=notrunc status=none
if cmake --build "$work/build" --target zarn_core >"$work/bad.log" 2>&1; then
	echo "FAIL: the build went on with a damaged patch_B40.bin" >&2
	exit 1
fi
grep -q "patch_B40.bin: line 41 (offset 680): length byte: expected 0 to 16, found 17" "$work/bad.log" ||
	{ echo "FAIL: the build log does not say what is wrong:" >&2; cat "$work/bad.log" >&2; exit 1; }
cmp -s "$tables" "$work/tables.before" || { echo "FAIL: the rejected file changed the tables" >&2; exit 1; }
ls "$work/build/v4l" | grep -q "zarn_fw_tables.h.tmp" && { echo "FAIL: a temporary file was left" >&2; exit 1; }
# Without a tool given, the build makes its own before the core: configured only, since building
# the tool is the parent build's part.
cmake -S "$source" -B "$work/own-tool" -G "$generator" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
	-DCMAKE_BUILD_TYPE=Release -DZARN_BUILD_TESTS=OFF -DZARN_BUILD_TOOLS=OFF -DZARN_FIRMWARE_DIR="$work/fw" \
	>"$work/own-tool.log" || { cat "$work/own-tool.log"; exit 1; }
cmake --build "$work/own-tool" --target help >"$work/own-tool.targets"
grep -qE '(^|\.\.\. )zarn-fwtables(:|$)' "$work/own-tool.targets" ||
	{ echo "FAIL: without ZARN_FWTABLES_EXECUTABLE the build does not make zarn-fwtables" >&2; exit 1; }
echo "firmware build: the core embeds the four files; a damaged file stops the build"
