#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
#
# check-spdx.sh: the licence lines of the tree (called from scripts/stages/40-lint.sh).
#   - Every C, C++, header, shell, CMake, Python and awk source that git tracks carries an
#     "SPDX-License-Identifier: EXPR" line in its first 5 lines. The kind comes from the name
#     (*.c *.cc *.cpp *.h *.hpp, *.sh *.bash *.bash-completion, CMakeLists.txt *.cmake, *.py,
#     *.awk) or, for other names, from a #! line naming sh, bash, dash, python or awk.
#   - debian/copyright gives every tracked file that has such a line the same licence: the last
#     Files: stanza whose patterns match the file (as the copyright format reads them) has the
#     License that the SPDX expression stands for (the table below).
# A source that cannot carry the line (data, a generated file) is named in scripts/spdx-exclusions,
# one path a line; an entry that names no tracked source fails, so the list stays true.
# Exit status 1 with one line per file that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
exclusions=scripts/spdx-exclusions
lines=5

# SPDX expression -> the copyright file's licence name.
declare -A dep5=(
	["GPL-2.0"]="GPL-2"
	["GPL-2.0-only"]="GPL-2"
	["GPL-2.0 WITH Linux-syscall-note"]="GPL-2 with Linux-syscall-note exception"
	["GPL-2.0-only WITH Linux-syscall-note"]="GPL-2 with Linux-syscall-note exception"
	["(GPL-2.0-only OR BSD-2-Clause)"]="GPL-2 or BSD-2-clause"
	["(GPL-2.0 OR BSD-2-Clause)"]="GPL-2 or BSD-2-clause"
)

git rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "check-spdx: not a git work tree" >&2; exit 2; }
mapfile -d '' -t tracked < <(git ls-files -z)

is_source() {
	case "$1" in
	*.c | *.cc | *.cpp | *.cxx | *.h | *.hh | *.hpp | *.sh | *.bash | *.bash-completion | CMakeLists.txt | \
		*/CMakeLists.txt | *.cmake | *.py | *.awk)
		return 0
		;;
	esac
	local first
	first=$(head -n 1 "$1" | tr -d '\0')
	[[ $first =~ ^#!.*(/|[[:space:]])(sh|bash|dash|python[0-9.]*|[gm]?awk)([[:space:]]|$) ]]
}

declare -A excluded=()
status=0
if [ -f "$exclusions" ]; then
	while IFS= read -r entry; do
		entry=${entry%%#*}
		entry=${entry%"${entry##*[![:space:]]}"}
		[ -n "$entry" ] || continue
		if [ ! -f "$entry" ] || ! git ls-files --error-unmatch -- "$entry" >/dev/null 2>&1 || ! is_source "$entry"; then
			echo "$exclusions: $entry is not a tracked source this check covers: remove the entry" >&2
			status=1
		fi
		excluded[$entry]=1
	done <"$exclusions"
fi

# The Files: stanzas of debian/copyright, in order: "PATTERNS<TAB>LICENSE" per stanza.
mapfile -t stanzas < <(awk '
	function flush() { if (files != "") print files "\t" license; files = ""; license = ""; field = "" }
	/^[[:space:]]*$/ { flush(); next }
	/^[^[:space:]][^:]*:/ {
		field = $0; sub(/:.*/, "", field)
		value = $0; sub(/^[^:]*:[[:space:]]*/, "", value)
		if (field == "Files") files = value
		else if (field == "License") license = value
		next
	}
	field == "Files" { sub(/^[[:space:]]+/, ""); files = files " " $0 }
	END { flush() }' debian/copyright)

missing=()
for f in "${tracked[@]}"; do
	[ -f "$f" ] && [ ! -L "$f" ] || continue
	line=$(head -n "$lines" "$f" | tr -d '\0' | grep -m 1 -o 'SPDX-License-Identifier:.*' || true)
	if [ -z "$line" ]; then
		if [ -z "${excluded[$f]:-}" ] && is_source "$f"; then
			missing+=("$f")
		fi
		continue
	fi
	expr=${line#SPDX-License-Identifier:}
	expr=${expr%\*/*}
	expr=$(echo "$expr" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')
	want=${dep5[$expr]:-}
	if [ -z "$want" ]; then
		echo "$f: SPDX-License-Identifier '$expr' is not in $0's table of licences: add it, with its debian/copyright name" >&2
		status=1
		continue
	fi
	have=""
	for stanza in "${stanzas[@]}"; do
		read -r -a patterns <<<"${stanza%%$'\t'*}"
		for p in "${patterns[@]}"; do
			# shellcheck disable=SC2053 # the pattern is a glob: * and ? match across directories
			if [[ $f == $p ]]; then
				have=${stanza#*$'\t'}
				break
			fi
		done
	done
	if [ "$have" != "$want" ]; then
		echo "$f: SPDX-License-Identifier: $expr, but debian/copyright gives it '${have:-no licence}' (expected a Files: stanza with License: $want)" >&2
		status=1
	fi
done

for f in "${missing[@]}"; do
	echo "$f: no SPDX-License-Identifier line in its first $lines lines" >&2
done
if [ ${#missing[@]} -gt 0 ]; then
	echo "check-spdx: ${#missing[@]} sources without an SPDX-License-Identifier line (above)" >&2
	status=1
fi
[ $status -eq 0 ] && echo "check-spdx: every source has its SPDX line, and debian/copyright agrees with them"
exit $status
