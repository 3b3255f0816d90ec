#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Static checks over every C and C++ file of the project: clang-format with the checked-in
# .clang-format files, and over the clang build's compilation database clang-tidy with the
# checked-in .clang-tidy files and cppcheck with .cppcheck-suppressions. Then the device-tree
# bindings of kernel/bindings/ with dt-schema (scripts/kernel/check-binding.sh). Any finding fails
# the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
zarn_apt_install "${ZARN_HOST_PACKAGES[@]}" clang-format clang-tidy cppcheck
jobs=$(zarn_jobs)
root=$PWD
build=build/clang
db=build/lint

# clang-format: every C and C++ source of the project's own code against the .clang-format of its
# directory (kernel style in v4l/ and kernel/, the host style elsewhere). kernel/uapi-shim/ holds
# stand-ins for kernel headers and keeps their layout. A file that clang-format would change
# fails, with the start of the change.
start=$(date +%s)
mkdir -p "$db"
format_status=0
mapfile -t own < <(git ls-files -- '*.c' '*.h' '*.cpp' |
	grep -E '^(v4l|host|sim|proto|tools|bench|tests|examples|fuzz|kernel)/' | grep -v '^kernel/uapi-shim/')
checked=0
for f in "${own[@]}"; do
	checked=$((checked + 1))
	if ! clang-format --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - >"$db/format.diff"; then
		echo "$f: not laid out as its .clang-format says; clang-format would change:" >&2
		head -n 20 "$db/format.diff" >&2
		echo "  (to fix: clang-format -i $f)" >&2
		format_status=1
	fi
done
echo "--- clang-format: $([ $format_status -eq 0 ] && echo clean || echo FINDINGS) ($checked files, $(($(date +%s) - start)) s)"
zarn_step_record clang-format "$(($(date +%s) - start))" $format_status

# The clang build of stage 10 (configured there: not again here); built here too when missing,
# since some sources are generated.
[ -f "$build/build.ninja" ] || zarn_step "configure clang" cmake --preset clang "${ZARN_STAGE_CMAKE_ARGS[@]}" >/dev/null
zarn_step "build clang" cmake --build --preset clang -j "$jobs" >/dev/null

# Its compilation database with the project's own sources only (no generated or third-party files,
# none of the build's precompiled headers) and without the precompiled headers
# (cmake/ZarnPch.cmake): the checks see each source with the includes it has itself, and do not
# depend on the build's .pch files. The commands still run in the clang build's directories.
mkdir -p "$db"
sed -e 's| -Xclang -include-pch -Xclang [^ ]*/cmake_pch\.hxx\.pch -Xclang -include -Xclang [^ ]*/cmake_pch\.hxx||g' \
	"$build/compile_commands.json" | awk -v own="^\"$root/(v4l|host|proto|sim|tools|bench|tests|examples|fuzz)/" '
	/^\{$/ { entry = $0; next }
	/^\},?$/ {
		if (file ~ own) { printf "%s%s\n}", (n++ ? ",\n" : "[\n"), entry }
		entry = ""; file = ""; next
	}
	entry != "" { entry = entry "\n" $0; if ($1 == "\"file\":") file = $2 }
	END { print (n ? "\n]" : "[]") }' >"$db/compile_commands.json"
if grep -q 'cmake_pch' "$db/compile_commands.json"; then
	echo "FAIL: $db/compile_commands.json still uses a precompiled header:" >&2
	grep -m 3 -o '[^ ]*cmake_pch[^ ]*' "$db/compile_commands.json" >&2
	exit 1
fi

# The project's own sources only (no generated or third-party files).
mapfile -t files < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$db/compile_commands.json" |
	grep -E "^$root/(v4l|host|proto|sim|tools|bench|tests|examples|fuzz)/" | sort -u)

start=$(date +%s)
echo "--- clang-tidy: ${#files[@]} files, $jobs at a time"
tidy_status=0
# Each file's findings are printed together, and only for files that have some.
printf '%s\n' "${files[@]}" | xargs -d '\n' -P "$jobs" -n 1 sh -c \
	'out=$(clang-tidy -p "$0" --quiet "$1" 2>&1) || { printf "%s\n" "$out" | grep -v "warnings\{0,1\} generated\.$"; exit 1; }' \
	"$db" || tidy_status=1
echo "--- clang-tidy: $([ $tidy_status -eq 0 ] && echo clean || echo FINDINGS) ($(($(date +%s) - start)) s)"
zarn_step_record clang-tidy "$(($(date +%s) - start))" $tidy_status

start=$(date +%s)
echo "--- cppcheck"
cppcheck_status=0
cppcheck --project="$db/compile_commands.json" -j "$jobs" --quiet --std=c++20 --library=googletest \
	--enable=warning,performance,portability --inline-suppr --suppressions-list=.cppcheck-suppressions \
	-i build --error-exitcode=1 --template='{file}:{line}: {severity}: {message} [{id}]' || cppcheck_status=1
echo "--- cppcheck: $([ $cppcheck_status -eq 0 ] && echo clean || echo FINDINGS) ($(($(date +%s) - start)) s)"
zarn_step_record cppcheck "$(($(date +%s) - start))" $cppcheck_status

start=$(date +%s)
echo "--- device-tree bindings"
binding_status=0
bash scripts/kernel/check-binding.sh || binding_status=1
echo "--- device-tree bindings: $([ $binding_status -eq 0 ] && echo clean || echo FINDINGS) ($(($(date +%s) - start)) s)"
zarn_step_record dt-bindings "$(($(date +%s) - start))" $binding_status

zarn_step spdx bash scripts/check-spdx.sh # every source's SPDX line, and debian/copyright's licence for it
[ $format_status -eq 0 ] && [ $tidy_status -eq 0 ] && [ $cppcheck_status -eq 0 ] && [ $binding_status -eq 0 ]
