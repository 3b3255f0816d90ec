#!/bin/sh
# SPDX-License-Identifier: GPL-2.0
#
# zarn-fwtables.sh: the kernel build's checker of the chip makers' firmware files and writer of
# the core's image tables, in POSIX sh, awk and od only (a DKMS build on a user's machine has no
# C++ tools of the project). It accepts and rejects exactly what tools/zarn-fwtables does, with
# the same messages (file, line or offset, expected, found), and writes the same tables.
#
#   zarn-fwtables.sh --dir DIR --output TABLES [--images HEADER]
#       checks tuner_A20_FW.bin, patch_A20.bin, patch_A30.bin and patch_B40.bin in DIR and writes
#       the tables include file (for v4l/zarn_fw.cpp's ZARN_FIRMWARE_TABLES) and, with --images,
#       the adapter's header: ZARN_FW_IMAGES, the files' names, sizes and short SHA-256 sums
#   zarn-fwtables.sh --dir DIR --check
#       checks only, writes nothing
#   zarn-fwtables.sh --placeholders --images HEADER
#       the adapter's header of a test module: ZARN_FW_PLACEHOLDER 1 and ZARN_FW_IMAGES
#
# Every file is read and checked before anything is written. Each output goes to a temporary
# file beside it and replaces it only when its contents differ, so a rejected file leaves the
# outputs as they were and an unchanged one leaves their times alone (no rebuild). Exit status:
# 0 done; 1 a file was rejected or could not be read, or an output could not be written; 2 wrong
# command line.
set -u
prog=zarn-fwtables.sh

usage() {
	[ $# -eq 0 ] || echo "$prog: $*" >&2
	echo "usage: $prog --dir DIR --output TABLES [--images HEADER]" >&2
	echo "       $prog --dir DIR --check" >&2
	echo "       $prog --placeholders --images HEADER" >&2
	exit 2
}

dir="" output="" images="" check=0 placeholders=0
while [ $# -gt 0 ]; do
	case "$1" in
	--dir | --output | --images)
		[ $# -ge 2 ] && [ -n "$2" ] || usage "$1 needs a value"
		case "$1" in
		--dir) dir=$2 ;;
		--output) output=$2 ;;
		--images) images=$2 ;;
		esac
		shift 2
		;;
	--check) check=1; shift ;;
	--placeholders) placeholders=1; shift ;;
	-h | --help) usage ;;
	*) usage "unknown argument '$1'" ;;
	esac
done

tmpfiles=""
cleanup() {
	# shellcheck disable=SC2086
	[ -z "$tmpfiles" ] || rm -f $tmpfiles
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# stage TARGET: standard input goes to a temporary file beside TARGET, named in $staged.
# commit TARGET TMP: TMP replaces TARGET, unless the contents are the same.
stage() {
	staged=$(mktemp "$1.tmp-XXXXXX") || { echo "$prog: $1: cannot create a temporary file beside it" >&2; return 1; }
	tmpfiles="$tmpfiles $staged"
	cat >"$staged" || { echo "$prog: $staged: write failed" >&2; return 1; }
}
commit() {
	if [ -f "$1" ] && [ "$(sha256sum <"$1")" = "$(sha256sum <"$2")" ]; then
		rm -f "$2"
		return 0
	fi
	chmod 0644 "$2" && mv -f "$2" "$1" || { echo "$prog: $1: cannot rename $2 to it" >&2; return 1; }
}

if [ $placeholders -eq 1 ]; then
	[ -z "$dir$output" ] && [ $check -eq 0 ] || usage "--placeholders takes --images only"
	[ -n "$images" ] || usage "--placeholders needs --images HEADER"
	stage "$images" <<'EOF' || exit 1
/* What zarn_fe.ko carries: written by kernel/zarn-fwtables.sh for the adapter (modinfo, attach). */
#define ZARN_FW_PLACEHOLDER 1
#define ZARN_FW_IMAGES "placeholders (test module, not for real chips)"
EOF
	commit "$images" "$staged" || exit 1
	exit 0
fi

[ -n "$dir" ] || usage "--dir DIR is needed (or --placeholders)"
if [ $check -eq 1 ]; then
	[ -z "$output$images" ] || usage "--check writes nothing: no --output or --images with it"
else
	[ -n "$output" ] || usage "--output TABLES is needed (or --check)"
fi
[ -d "$dir" ] || usage "--dir $dir: no such directory"

# The four images: file name, array, its element-count constant, framing, count (lines or bytes).
# The same images as the protocol description's image rows (proto/zarn_protocol.h), which
# tools/zarn-fwtables uses; tests/test_kernel_fwtables.sh holds the two against each other.
list="tuner_A20_FW.bin zarn_tuner_A20_FW ZARN_TUNER_A20_LINES lines 295
patch_A20.bin zarn_patch_A20 ZARN_PATCH_A20_BYTES records 6424
patch_A30.bin zarn_patch_A30 ZARN_PATCH_A30_BYTES records 10696
patch_B40.bin zarn_patch_B40 ZARN_PATCH_B40_LINES lines 931"

# One stream for awk: per file a header line "F<TAB>file<TAB>array<TAB>count name<TAB>framing
# <TAB>count<TAB>path" and its bytes in decimal (od), or "E<TAB>path<TAB>reason" when it cannot
# be read. The reasons are those the C++ tool gets from the system.
stream() {
	echo "$list" | while read -r file array count_name framing count; do
		path=$dir/$file
		if [ ! -e "$path" ]; then
			printf 'E\t%s\t%s\n' "$path" "cannot open: No such file or directory"
		elif [ -d "$path" ]; then
			printf 'E\t%s\t%s\n' "$path" "cannot read: Is a directory"
		elif [ ! -r "$path" ]; then
			printf 'E\t%s\t%s\n' "$path" "cannot open: Permission denied"
		else
			printf 'F\t%s\t%s\t%s\t%s\t%s\t%s\n' "$file" "$array" "$count_name" "$framing" "$count" "$path"
			od -An -v -tu1 "$path" || printf 'E\t%s\t%s\n' "$path" "cannot read"
		fi
	done
}

# The checks and the tables: zarn-fwtables.awk, beside this script.
checker=$(dirname "$0")/zarn-fwtables.awk
[ -r "$checker" ] || { echo "$prog: $checker is missing" >&2; exit 1; }

if [ $check -eq 1 ]; then
	stream | awk -v prog="$prog" -v check=1 -v output="" -f "$checker"
	exit $?
fi

# The tables, and the adapter's header, are made in full before either replaces its target.
stage "$output" </dev/null || exit 1
tables_tmp=$staged
stream | awk -v prog="$prog" -v check=0 -v output="$output" -f "$checker" >"$tables_tmp" || exit 1
if [ -n "$images" ]; then
	# "tuner_A20_FW.bin 5015 bytes sha256:0123456789ab, patch_A20.bin ...": what modinfo shows.
	carried=$(echo "$list" | while read -r file _rest; do
		sum=$(sha256sum <"$dir/$file") || exit 1
		printf '%s %s bytes sha256:%.12s\n' "$file" "$(wc -c <"$dir/$file")" "$sum"
	done | awk '{ s = s (NR > 1 ? ", " : "") $0 } END { print s }') ||
		{ echo "$prog: cannot hash the files in $dir" >&2; exit 1; }
	stage "$images" <<EOF || exit 1
/* What zarn_fe.ko carries: written by kernel/zarn-fwtables.sh for the adapter (modinfo, attach). */
#define ZARN_FW_IMAGES "$carried"
EOF
	images_tmp=$staged
fi

commit "$output" "$tables_tmp" || exit 1
[ -z "$images" ] || commit "$images" "$images_tmp" || exit 1
exit 0
