#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
#
# core-compare.sh: does the core of the work tree make the same bus traffic as the core of REV?
#   scripts/core-compare.sh [-j N] [REV]        (REV default: HEAD)
#   scripts/core-compare.sh --write-expected FILE [REV]
# The core (v4l/) of REV is taken out of git (git archive) and the harness tests/trace/core_trace.cpp
# is built twice, with the same simulator, host layer and build files from the work tree: once on
# REV's core and once on the work tree's. Both print the digest of every run (every exported
# operation, from every start state, clean and with each fault at each transfer), and the two
# outputs are compared with cmp. On a difference the first run that differs is run again on both
# cores with --full, and both records are printed with their diff.
#
# --write-expected builds the harness on REV's core only and writes its --groups lines to FILE:
# how tests/trace/expected.digest, which CoreTrace.SameAsBeforeTheRewrite holds the core
# against, is made (from 9b0723a, the core before its rewrite).
#
# Exit status: 0 the same, 1 different, 2 usage or build error.
#
# Environment:
#   ZARN_COMPARE_DIR   where the trees, builds and outputs are kept between runs (default
#                      build/core-compare in the work tree; a second run builds incrementally)
#   ZARN_COMPARE_REST  the directory the simulator, host layer, tests and build files are taken
#                      from (default: the work tree)
#   ZARN_COMPARE_CORE  the core to compare with REV's (default: the work tree's v4l/)
#   CC, CXX            the compilers (default gcc, g++)
set -euo pipefail

usage() {
	echo "usage: $0 [-j N] [REV]   (REV default: HEAD)" >&2
	echo "       $0 [-j N] --write-expected FILE [REV]" >&2
	exit 2
}

jobs=
expected=
while [ $# -gt 0 ]; do
	case "$1" in
	-j) [ $# -ge 2 ] || usage; jobs="$2"; shift 2 ;;
	--write-expected) [ $# -ge 2 ] || usage; expected="$2"; shift 2 ;;
	-h | --help) usage ;;
	-*) echo "$0: unknown option '$1'" >&2; usage ;;
	*) break ;;
	esac
done
[ $# -le 1 ] || usage
rev="${1:-HEAD}"

root=$(cd "$(dirname "$0")/.." && pwd)
rest="${ZARN_COMPARE_REST:-$root}"
core="${ZARN_COMPARE_CORE:-$root/v4l}"
work="${ZARN_COMPARE_DIR:-$root/build/core-compare}"
cc="${CC:-gcc}"
cxx="${CXX:-g++}"

commit=$(git -C "$root" rev-parse --verify --quiet "$rev^{commit}") ||
	{ echo "$0: '$rev' names no commit" >&2; exit 2; }
git -C "$root" cat-file -e "$commit:v4l/zarn_op.h" 2>/dev/null ||
	{ echo "$0: $rev has no v4l/zarn_op.h" >&2; exit 2; }
[ -f "$core/zarn_op.h" ] || { echo "$0: $core has no zarn_op.h" >&2; exit 2; }
core=$(cd "$core" && pwd)
[ -f "$rest/tests/trace/core_trace.cpp" ] ||
	{ echo "$0: $rest has no tests/trace/core_trace.cpp" >&2; exit 2; }

mkdir -p "$work"
start=$(date +%s)

# Each core gets a source tree and a build of its own, kept for the next run: REV's by its commit,
# the other by its directory, both by where the rest comes from. (One build directory for two
# cores would miss a change back to files older than its objects.)
key=$(printf '%s\n' "$rest" | md5sum | cut -c1-8)
old="$work/rev-$(git -C "$root" rev-parse --short=12 "$commit")-$key"
new="$work/core-$(printf '%s\n' "$core" "$rest" | md5sum | cut -c1-12)"

# REV's core, taken out once: a commit's files never change.
if [ ! -f "$old/core/v4l/zarn_op.h" ]; then
	rm -rf "$old/core"
	mkdir -p "$old/core"
	git -C "$root" archive --format=tar "$commit" v4l | tar -x -C "$old/core"
fi

# The source tree: every top-level entry of the rest as a link, v4l/ the core's.
make_tree() { # DIR CORE_DIR
	local tree="$1/tree" entry name
	rm -rf "$tree"
	mkdir -p "$tree"
	for entry in "$rest"/* "$rest"/.clang-format; do
		name=$(basename "$entry")
		case "$name" in
		v4l | build | build-*) continue ;;
		esac
		ln -s "$entry" "$tree/$name"
	done
	ln -s "$2" "$tree/v4l"
}
make_tree "$old" "$old/core/v4l"
make_tree "$new" "$core"

build() { # DIR WHAT
	local dir="$1/build" log="$1/build.log"
	if [ ! -f "$dir/build.ninja" ]; then
		if ! cmake -S "$1/tree" -B "$dir" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
			-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_CCACHE=ON -DZARN_BUILD_TOOLS=OFF >"$log" 2>&1; then
			echo "$0: configuring the build on $2 failed ($log):" >&2
			tail -n 30 "$log" >&2
			exit 2
		fi
	fi
	if ! cmake --build "$dir" --target zarn_core_trace >>"$log" 2>&1; then
		echo "$0: building the harness on $2 failed ($log):" >&2
		grep -E -m 30 'error|FAILED' "$log" >&2 || tail -n 30 "$log" >&2
		exit 2
	fi
}
build "$old" "$rev's core"

harness() { # old|new ARGS...
	local dir
	[ "$1" = old ] && dir="$old" || dir="$new"
	shift
	"$dir/build/tests/trace/zarn_core_trace" ${jobs:+--jobs "$jobs"} "$@"
}

if [ -n "$expected" ]; then
	{
		echo "# The core's traffic before its rewrite: zarn_core_trace --groups (tests/trace/core_trace.cpp) on"
		echo "# the core of $(git -C "$root" rev-parse --short "$commit"), written by scripts/core-compare.sh --write-expected."
		echo "# OPERATION START_STATE FAULT_KIND RUNS DIGEST"
		harness old --groups
	} >"$expected.tmp" || { echo "$0: the harness on $rev's core failed" >&2; rm -f "$expected.tmp"; exit 2; }
	mv "$expected.tmp" "$expected"
	echo "core-compare: $(grep -vc '^#' "$expected") groups of $rev's core written to $expected"
	exit 0
fi

build "$new" "the core in $core"
built=$(date +%s)

for name in old new; do
	if ! harness "$name" >"$work/$name.digest"; then
		echo "$0: the harness on the $name core failed" >&2
		exit 2
	fi
done
done_at=$(date +%s)
runs=$(wc -l <"$work/old.digest")
echo "core-compare: $rev ($(git -C "$root" rev-parse --short "$commit")) against $core:" \
	"$runs runs; build $((built - start)) s, runs $((done_at - built)) s"

if cmp -s "$work/old.digest" "$work/new.digest"; then
	echo "core-compare: the same"
	exit 0
fi

# The first line that differs, and the runs named there (the two cores may have made different
# runs at that point: each is shown from both cores).
msg=$(cmp "$work/old.digest" "$work/new.digest" 2>&1 || true)
line=$(echo "$msg" | sed -n 's/.*line \([0-9]*\).*/\1/p')
case "$msg" in
*EOF*) line=$((${line:-0} + 1)) ;; # one output ends early: the line after its last
esac
old_run=$(sed -n "${line}p" "$work/old.digest" | cut -d' ' -f2)
new_run=$(sed -n "${line}p" "$work/new.digest" | cut -d' ' -f2)
echo "core-compare: DIFFERENT, first at run $line: ${old_run:-(none)} on $rev's core, ${new_run:-(none)} in $core"
for run in $(printf '%s\n' "$old_run" "$new_run" | grep . | sort -u); do
	harness old --full --only "$run" >"$work/old.run" || true
	harness new --full --only "$run" >"$work/new.run" || true
	echo
	echo "=== $run on $rev's core ==="
	cat "$work/old.run"
	echo "=== $run on the core in $core ==="
	cat "$work/new.run"
	echo "=== diff ($rev's core, then the one in $core) ==="
	diff -u --label "$rev" --label "$core" "$work/old.run" "$work/new.run" || true
done
exit 1
