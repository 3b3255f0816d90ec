#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Kernel style of the frontend module's sources, by the kernel's own tools.
#
#   check-style.sh KDIR OUTDIR        KDIR: a prepared x86-64 kernel build directory
#
# checkpatch: checkpatch.pl --strict --no-tree --file on every C file and header of kernel/ and
# kernel/vi2c/ (git's list, so no build outputs), on kernel/Kconfig and on v4l/zarn_op.h, the
# core's header that the adapter includes. Lines may run to the ColumnLimit of the file's
# .clang-format (100 in kernel/, checkpatch's own; 120 in v4l/, the core's), whose layout the
# lint stage holds. Fails on any message whose file and type (--show-types) are not accepted by
# kernel/checkpatch-accepted.txt, and on a line there that no message needs any more.
# checkpatch.pl and the spelling.txt and const_structs.checkpatch it reads beside itself come
# from Debian's kernel source package, linux-source-6.1: apt-get download into
# ${ZARN_CACHE_DIR:-/var/cache/zarn}/debs (a .deb of the candidate version there is reused), and
# the three files are taken out of its tarball once, into ${ZARN_CACHE_DIR}/checkpatch/VERSION.
# It runs in OUTDIR/checkpatch, where it may leave its .checkpatch-camelcase.* file, with HOME
# there too, so that no .checkpatch.conf of the user's counts.
#
# sparse: zarn_fe.ko (a test module: ZARN_TEST_FIRMWARE=1), zarn_vi2c.ko and zarn_board.ko are
# built from a copy of kernel/ and v4l/ in OUTDIR/src against KDIR, then made again with C=2,
# which runs sparse on every C source of both Kbuild directories, rebuilt or not. That second
# make compiles nothing, so every line it prints besides make's and Kbuild's CHECK and FWTABLE
# lines is sparse's, and any fails the check. The core is C++ with a rule of its own in
# kernel/Kbuild, which sparse does not read.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
. "$top/scripts/lib.sh"

if [ $# -ne 2 ]; then
	echo "usage: $0 KDIR OUTDIR" >&2
	exit 2
fi
kdir=$1 out=$2
if [ ! -f "$kdir/Makefile" ] || [ ! -f "$kdir/include/generated/utsrelease.h" ]; then
	echo "check-style: $kdir is not a prepared kernel build directory" >&2
	exit 2
fi
kdir=$(cd "$kdir" && pwd)
mkdir -p "$out"
out=$(cd "$out" && pwd)
for tool in perl:perl sparse:sparse xz:xz-utils; do
	command -v "${tool%%:*}" >/dev/null && continue
	echo "check-style: no ${tool%%:*} (apt-get install ${tool#*:})" >&2
	exit 1
done
accepted=$top/kernel/checkpatch-accepted.txt
status=0

# --- checkpatch.pl from linux-source-6.1
cache=${ZARN_CACHE_DIR:-/var/cache/zarn}
pkg=linux-source-6.1
candidate() { apt-cache policy "$pkg" 2>/dev/null | sed -n 's/^ *Candidate: //p'; }
version=$(candidate)
if [ -z "$version" ] || [ "$version" = "(none)" ]; then
	zarn_apt_update
	version=$(candidate)
fi
if [ -z "$version" ] || [ "$version" = "(none)" ]; then
	echo "check-style: apt knows no $pkg" >&2
	exit 1
fi
cpdir=$cache/checkpatch/$version
cpfiles=(checkpatch.pl spelling.txt const_structs.checkpatch)
have=1
for f in "${cpfiles[@]}"; do [ -f "$cpdir/$f" ] || have=0; done
if [ $have -eq 1 ]; then
	echo "checkpatch: $pkg $version, cached in $cpdir"
else
	if ! mkdir -p "$cache/debs" "$cache/checkpatch" 2>/dev/null || [ ! -w "$cache/debs" ]; then
		echo "check-style: cache directory $cache is not writable; set ZARN_CACHE_DIR to one that is" >&2
		exit 1
	fi
	deb=$cache/debs/${pkg}_${version//:/%3a}_all.deb
	if [ -f "$deb" ] && [ "$(dpkg-deb -f "$deb" Package Version 2>/dev/null | tr '\n' ' ')" = \
		"Package: $pkg Version: $version " ]; then
		echo "checkpatch: $pkg $version from $deb"
	else
		# Into a directory of its own first, so that a download cut short never looks cached.
		tmp=$(mktemp -d "$cache/debs/.download.XXXXXX")
		if ! (cd "$tmp" && apt-get download -q -o APT::Sandbox::User=root "$pkg=$version" >/dev/null); then
			rm -rf "$tmp"
			echo "check-style: apt-get download $pkg=$version failed (stale package lists? run apt-get update)" >&2
			exit 1
		fi
		mv "$tmp"/*.deb "$deb"
		rmdir "$tmp"
		echo "checkpatch: downloaded $(stat -c %s "$deb") bytes, $(basename "$deb")"
	fi
	# Only the three files, straight out of the tarball in the package.
	tmp=$(mktemp -d "$cache/checkpatch/.extract.XXXXXX")
	if ! dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/src/$pkg.tar.xz" |
		tar -xJ -C "$tmp" --strip-components=2 "${cpfiles[@]/#/$pkg/scripts/}"; then
		rm -rf "$tmp"
		echo "check-style: $deb has no ${cpfiles[*]} under $pkg/scripts/ in usr/src/$pkg.tar.xz" >&2
		exit 1
	fi
	chmod 0755 "$tmp"
	rm -rf "$cpdir"
	mv "$tmp" "$cpdir"
	echo "checkpatch: ${cpfiles[*]} of $pkg $version in $cpdir"
fi

# The files: C sources and headers of kernel/ and kernel/vi2c/, the Kconfig, the core's header.
# git's list in a checkout; in a copy of the tree without git (a build's generated headers only
# appear in build directories, not beside the sources), the same files found by name.
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
	mapfile -t files < <(git -C "$top" ls-files --cached --others --exclude-standard -- \
		':(glob)kernel/*.[ch]' ':(glob)kernel/vi2c/*.[ch]' kernel/Kconfig v4l/zarn_op.h | sort -u)
else
	mapfile -t files < <(cd "$top" && find kernel kernel/vi2c -maxdepth 1 -type f -name '*.[ch]' |
		cat - <(echo kernel/Kconfig; echo v4l/zarn_op.h) | sort -u)
fi
if [ ${#files[@]} -eq 0 ]; then
	echo "check-style: no kernel sources found in $top" >&2
	exit 1
fi

# The ColumnLimit of the .clang-format that clang-format takes for FILE (its directory's or the
# nearest parent's).
column_limit() {
	local dir
	dir=$(dirname "$top/$1")
	while :; do
		if [ -f "$dir/.clang-format" ]; then
			sed -n 's/^ColumnLimit: *\([0-9][0-9]*\).*/\1/p' "$dir/.clang-format"
			return
		fi
		[ "$dir" != "$top" ] || break
		dir=$(dirname "$dir")
	done
}

# Accepted messages: "FILE TYPE[:TEXT] REASON".
acc_file=() acc_type=() acc_text=() acc_used=()
while read -r file type reason; do
	case "$file" in "" | "#"*) continue ;; esac
	if [ -z "$reason" ]; then
		echo "check-style: $accepted: '$file $type' has no reason" >&2
		exit 1
	fi
	acc_file+=("$file") acc_type+=("${type%%:*}") acc_used+=(0)
	case "$type" in *:*) acc_text+=("${type#*:}") ;; *) acc_text+=("") ;; esac
done <"$accepted"

cpwork=$out/checkpatch
rm -rf "$cpwork"
mkdir -p "$cpwork"
found=() taken=0
for f in "${files[@]}"; do
	limit=$(column_limit "$f")
	report=$(cd "$cpwork" && HOME=$cpwork perl "$cpdir/checkpatch.pl" --strict --no-tree --show-types \
		--terse --no-summary --color=never --max-line-length="${limit:-100}" --file "$top/$f" 2>&1) || true
	while IFS= read -r line; do
		[ -n "$line" ] || continue
		if [[ ! $line =~ ^"$top/$f":[0-9]+:\ (ERROR|WARNING|CHECK):([A-Z0-9_]+):\ (.*)$ ]]; then
			found+=("$f: checkpatch printed: $line")
			continue
		fi
		type=${BASH_REMATCH[2]} text=${BASH_REMATCH[3]}
		ok=0
		for i in "${!acc_file[@]}"; do
			if [ "${acc_file[$i]}" != "$f" ] || [ "${acc_type[$i]}" != "$type" ]; then continue; fi
			[ -z "${acc_text[$i]}" ] || [[ $text == *"${acc_text[$i]}"* ]] || continue
			acc_used[i]=1 ok=1
			break
		done
		if [ $ok -eq 1 ]; then
			taken=$((taken + 1))
		else
			found+=("${line#"$top/"}")
		fi
	done <<<"$report"
done
stale=()
for i in "${!acc_file[@]}"; do
	[ "${acc_used[$i]}" -eq 1 ] ||
		stale+=("${acc_file[$i]} ${acc_type[$i]}${acc_text[$i]:+:${acc_text[$i]}}")
done
if [ ${#found[@]} -gt 0 ]; then
	echo "FAIL: checkpatch --strict reported what kernel/checkpatch-accepted.txt does not accept:" >&2
	printf '  %s\n' "${found[@]}" >&2
	status=1
fi
if [ ${#stale[@]} -gt 0 ]; then
	echo "FAIL: kernel/checkpatch-accepted.txt accepts what checkpatch no longer reports (drop the lines):" >&2
	printf '  %s\n' "${stale[@]}" >&2
	status=1
fi
echo "--- checkpatch --strict: $([ ${#found[@]} -eq 0 ] && [ ${#stale[@]} -eq 0 ] && echo clean ||
	echo FINDINGS) (${files[*]}; $taken accepted)"

# --- sparse over Kbuild's C sources
src=$out/src
rm -rf "$src"
mkdir -p "$src"
cp -r "$top/kernel" "$top/v4l" "$src/"
build_log=$out/build.log sparse_log=$out/sparse.log
args=(KDIR="$kdir" ZARN_TEST_FIRMWARE=1)
if ! { make -C "$src/kernel" "${args[@]}" modules && make -C "$src/kernel/vi2c" "${args[@]}" modules; } \
	>"$build_log" 2>&1; then
	cat "$build_log"
	echo "FAIL: the modules did not build against $kdir" >&2
	exit 1
fi
if ! { make -C "$src/kernel" "${args[@]}" C=2 modules && make -C "$src/kernel/vi2c" "${args[@]}" C=2 modules; } \
	>"$sparse_log" 2>&1; then
	cat "$sparse_log"
	echo "FAIL: make C=2 (sparse) failed" >&2
	exit 1
fi
messages=$(grep -v -E -e '^make(\[[0-9]+\])?: (Entering|Leaving) directory' -e '^make -C ' \
	-e '^  (CHECK|FWTABLE) ' "$sparse_log" | sed "s|$src/||g" || true)
unchecked=()
for f in "${files[@]}"; do
	case "$f" in kernel/*.c) ;; *) continue ;; esac
	grep -q "^  CHECK   $src/$f\$" "$sparse_log" || unchecked+=("$f")
done
if [ -n "$messages" ]; then
	echo "FAIL: sparse (make C=2) reported:" >&2
	printf '%s\n' "$messages" | sed 's/^/  /' >&2
	status=1
fi
if [ ${#unchecked[@]} -gt 0 ]; then
	echo "FAIL: make C=2 ran no sparse on ${unchecked[*]} ($sparse_log)" >&2
	status=1
fi
echo "--- sparse: $([ -z "$messages" ] && [ ${#unchecked[@]} -eq 0 ] && echo clean || echo FINDINGS)" \
	"($(sparse --version 2>/dev/null || echo sparse), against $kdir)"
exit $status
