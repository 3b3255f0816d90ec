#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The kernel build's firmware checker (kernel/zarn-fwtables.sh, sh + awk + od) against the C++
# tool (tools/zarn-fwtables): on the sample files and on damaged copies of them, both must accept
# and reject alike, with the same messages, and write tables with the same bytes. A rejection
# must leave the script's earlier output as it was, with no temporary file beside it.
#   test_kernel_fwtables.sh --source DIR --work DIR --samples EXE --tool EXE
set -euo pipefail
source="" work="" samples="" tool=""
while [ $# -gt 0 ]; do
	case "$1" in
	--source) source=$2; shift 2 ;;
	--work) work=$2; shift 2 ;;
	--samples) samples=$2; shift 2 ;;
	--tool) tool=$2; shift 2 ;;
	*) echo "test_kernel_fwtables: unknown option $1" >&2; exit 2 ;;
	esac
done
[ -n "$source" ] && [ -n "$work" ] && [ -n "$samples" ] && [ -n "$tool" ] ||
	{ echo "test_kernel_fwtables: --source, --work, --samples and --tool are needed" >&2; exit 2; }
script=$source/kernel/zarn-fwtables.sh

rm -rf "$work"
mkdir -p "$work/fw"
"$samples" "$work/fw"
failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}

# The tables without their opening comment (which names the program and the paths).
data() {
	awk 'body { print } !body && $0 == " */" { body = 1 }' "$1"
}

# run CASE DIR: both programs on DIR; exit codes and messages (less the program's name) must be
# the same. Leaves CASE.tool.h and CASE.script.h when they were written.
run() {
	local name=$1 dir=$2 rc_tool=0 rc_script=0 out=$work/$1.h
	# The same output path for both, as the messages name it.
	"$tool" --dir "$dir" --output "$out" 2>"$work/$name.tool.err" || rc_tool=$?
	[ ! -e "$out" ] || mv "$out" "$work/$name.tool.h"
	echo "old tables" >"$out"
	sh "$script" --dir "$dir" --output "$out" --images "$work/$name.images.h" \
		2>"$work/$name.script.err" || rc_script=$?
	mv "$out" "$work/$name.script.h"
	[ "$rc_tool" = "$rc_script" ] || fail "$name: the tool exits $rc_tool, the script $rc_script"
	sed 's/^zarn-fwtables: //' "$work/$name.tool.err" >"$work/$name.tool.msg"
	sed 's/^zarn-fwtables\.sh: //' "$work/$name.script.err" >"$work/$name.script.msg"
	diff -u "$work/$name.tool.msg" "$work/$name.script.msg" >"$work/$name.diff" ||
		fail "$name: the messages differ:$(printf '\n'; cat "$work/$name.diff")"
	if [ "$rc_script" -ne 0 ]; then
		[ "$(cat "$work/$name.script.h")" = "old tables" ] || fail "$name: the rejected files changed the tables"
		[ ! -e "$work/$name.images.h" ] || fail "$name: the rejected files wrote $name.images.h"
	fi
	if ls "$work" | grep -q '\.tmp-'; then fail "$name: a temporary file was left: $(ls "$work" | grep '\.tmp-')"; fi
	return 0
}

# damage CASE: a copy of the samples to damage, in $case_dir.
damage() {
	case_dir=$work/$1
	cp -r "$work/fw" "$case_dir"
}
poke() { # FILE OFFSET BYTE(octal escape)
	printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# The sample files: accepted by both, the same bytes in the tables, and the check mode agrees.
run good "$work/fw"
if [ -f "$work/good.tool.h" ] && [ -f "$work/good.script.h" ]; then
	data "$work/good.tool.h" >"$work/good.tool.data"
	data "$work/good.script.h" >"$work/good.script.data"
	[ -s "$work/good.tool.data" ] || fail "good: no tables after the tool's opening comment"
	cmp -s "$work/good.tool.data" "$work/good.script.data" ||
		fail "good: the tables differ: $(diff "$work/good.tool.data" "$work/good.script.data" | head -n 5)"
	grep -q '^#define ZARN_FW_IMAGES "tuner_A20_FW.bin 5015 bytes sha256:[0-9a-f]\{12\}, patch_A20.bin 6424 bytes sha256:[0-9a-f]\{12\}, patch_A30.bin 10696 bytes sha256:[0-9a-f]\{12\}, patch_B40.bin 15827 bytes sha256:[0-9a-f]\{12\}"$' \
		"$work/good.images.h" || fail "good: the images header: $(cat "$work/good.images.h")"
	! grep -q ZARN_FW_PLACEHOLDER "$work/good.images.h" || fail "good: a vendor build defines ZARN_FW_PLACEHOLDER"
else
	fail "good: the sample files were not turned into tables"
fi
# Unchanged files leave the outputs alone (the same inode: nothing for make to rebuild).
cp "$work/good.script.h" "$work/again.h"
cp "$work/good.images.h" "$work/again.images.h"
before=$(stat -c %i "$work/again.h" "$work/again.images.h")
sh "$script" --dir "$work/fw" --output "$work/again.h" --images "$work/again.images.h" || fail "again: rejected"
[ "$(stat -c %i "$work/again.h" "$work/again.images.h")" = "$before" ] || fail "again: unchanged outputs were replaced"
if ls "$work" | grep -q '\.tmp-'; then fail "again: a temporary file was left: $(ls "$work" | grep '\.tmp-')"; fi
"$tool" --dir "$work/fw" --check >"$work/check.tool.out"
sh "$script" --dir "$work/fw" --check >"$work/check.script.out" || fail "check: the script rejects the samples"
cmp -s "$work/check.tool.out" "$work/check.script.out" || fail "check: the reports differ"

# Damaged files, one kind each.
damage len17; poke "$case_dir/patch_B40.bin" $((17 * 40)) '\021'
run len17 "$case_dir"
damage past; poke "$case_dir/tuner_A20_FW.bin" $((17 + 1 + 8)) '\132'
run past "$case_dir"
damage short; truncate -s 5014 "$case_dir/tuner_A20_FW.bin"
run short "$case_dir"
damage long; printf '\0' >>"$case_dir/patch_A30.bin"
run long "$case_dir"
damage empty; : >"$case_dir/patch_B40.bin"
run empty "$case_dir"
damage many; head -c 15827 /dev/zero | tr '\0' '\377' >"$case_dir/patch_B40.bin"
run many "$case_dir"
damage missing; rm "$case_dir/patch_A20.bin"
run missing "$case_dir"
damage dir; rm "$case_dir/patch_A30.bin"; mkdir "$case_dir/patch_A30.bin"
run dir "$case_dir"

# The cases above must say what they are about (else the comparison proves little).
expect() { # CASE TEXT
	grep -qF -- "$2" "$work/$1.script.msg" || fail "$1: no '$2' in: $(cat "$work/$1.script.msg")"
}
expect len17 "patch_B40.bin: line 41 (offset 680): length byte: expected 0 to 16, found 17"
expect past "tuner_A20_FW.bin: line 2 (offset 26): payload byte 8 past the line's length 8: expected 0, found 0x5A"
expect short "tuner_A20_FW.bin: size: expected 5015 bytes: 295 lines of 17 bytes (length byte, 16 payload bytes) for zarn_tuner_A20_FW, found 5014 bytes (294 whole lines and 16 bytes over)"
expect long "patch_A30.bin: size: expected 10696 bytes: 1337 records of 8 for zarn_patch_A30, found 10697 bytes"
expect empty "found 0 bytes (0 lines)"
expect many "patch_B40.bin: and 911 more problems"
expect missing "patch_A20.bin: cannot open: No such file or directory"
expect dir "patch_A30.bin: cannot read: Is a directory"
expect dir "rejected; $work/dir.h not written"

# A placeholder build's header.
sh "$script" --placeholders --images "$work/placeholders.h"
grep -qx '#define ZARN_FW_PLACEHOLDER 1' "$work/placeholders.h" &&
	grep -qx '#define ZARN_FW_IMAGES "placeholders (test module, not for real chips)"' "$work/placeholders.h" ||
	fail "placeholders: $(cat "$work/placeholders.h")"

if [ $failures -ne 0 ]; then
	echo "$failures failures" >&2
	exit 1
fi
echo "kernel firmware script: accepts and rejects as zarn-fwtables does, same messages, same tables"
