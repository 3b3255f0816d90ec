#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The whole test suite built with clang++ under AddressSanitizer and UndefinedBehaviorSanitizer
# (the first report fails the run), then the many-front-ends test under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
# clang only recommends its sanitizer runtimes.
zarn_apt_install "${ZARN_HOST_PACKAGES[@]}" libclang-rt-14-dev
jobs=$(zarn_jobs)

configure() {
	cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZARN_SANITIZE="$2" -DZARN_CCACHE=ON \
		"${ZARN_STAGE_CMAKE_ARGS[@]}" >/dev/null
}

# (detect_stack_use_after_return would cost a quarter more time: the core returns no pointers.)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

start=$(date +%s)
zarn_step "configure asan" configure build/asan address,undefined
zarn_step "build asan" cmake --build build/asan -j "$jobs"
zarn_ctest asan --test-dir build/asan -j "$jobs" --output-on-failure
echo "address,undefined: $(( $(date +%s) - start )) s"

# Only the simulator, the core and the one test are built here.
start=$(date +%s)
zarn_step "configure tsan" configure build/tsan thread
zarn_step "build tsan" cmake --build build/tsan -j "$jobs" --target zarn_concurrency_tests
zarn_step "run tsan" build/tsan/tests/zarn_concurrency_tests | tee build/tsan/concurrency.log
zarn_count tests.tsan "$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' build/tsan/concurrency.log)"
echo "thread: $(( $(date +%s) - start )) s"
