#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Every test of a build tree has exactly one of the labels "fast" and "slow"
# (cmake/ZarnTestLabels.cmake gives them), so that `ctest -L fast` and `ctest -L slow` together
# run the whole suite once.
#   check-test-labels.sh [--ctest CTEST] BUILD_DIR
# Exit status 1 names each test with neither label or both, 2 on a usage error.
set -euo pipefail
ctest=ctest
usage() {
	echo "usage: $0 [--ctest CTEST] BUILD_DIR" >&2
	exit 2
}
while [ $# -gt 0 ]; do
	case "$1" in
	--ctest) [ $# -ge 2 ] || usage; ctest="$2"; shift 2 ;;
	-*) echo "$0: unknown option '$1'" >&2; usage ;;
	*) break ;;
	esac
done
[ $# -eq 1 ] || usage
build="$1"
[ -f "$build/CTestTestfile.cmake" ] || { echo "$0: '$build' is not a configured build tree (no CTestTestfile.cmake)" >&2; exit 2; }

# The names of the tests `ctest -N` lists, with any extra label selection. A GoogleTest suite
# whose executable is not built yet stands as one test TARGET_NOT_BUILT, which fails when run
# whatever its labels: left out.
names() {
	"$ctest" --test-dir "$build" -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p' | { grep -v '_NOT_BUILT$' || true; } | sort
}
all=$(names)
fast=$(names -L '^fast$')
slow=$(names -L '^slow$')
[ -n "$all" ] || { echo "$0: no tests in '$build' (is it built? GoogleTest suites are listed after the build)" >&2; exit 2; }
neither=$(comm -23 <(echo "$all") <(sort -u <(echo "$fast"; echo "$slow")))
both=$(comm -12 <(echo "$fast") <(echo "$slow"))
status=0
if [ -n "$neither" ]; then
	echo "tests with neither label (mark them: zarn_discover_tests or zarn_label_tests, cmake/ZarnTestLabels.cmake):"
	echo "$neither" | sed 's/^/  /'
	status=1
fi
if [ -n "$both" ]; then
	echo "tests labelled both fast and slow:"
	echo "$both" | sed 's/^/  /'
	status=1
fi
[ $status -eq 0 ] && echo "$(echo "$all" | wc -l) tests: $(echo "$fast" | grep -c .) fast, $(echo "$slow" | grep -c .) slow"
exit $status
