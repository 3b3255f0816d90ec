# SPDX-License-Identifier: GPL-2.0
# Shared helpers of the build and test scripts.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# modinfo, depmod and dpkg's helpers live in the sbin directories, which are not on every user's PATH.
case ":$PATH:" in *:/usr/sbin:*) ;; *) PATH=$PATH:/usr/sbin:/sbin ;; esac

zarn_apt_update() {
	$SUDO apt-get update -qq
}

# Install Debian packages that are not installed yet.
zarn_apt_install() {
	local missing=()
	for p in "$@"; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
	done
	if [ ${#missing[@]} -gt 0 ]; then
		echo "installing: ${missing[*]}"
		# Jobs of scripts/test.sh that run at the same time take turns (apt takes one at a time).
		local lock=${ZARN_CACHE_DIR:-/var/cache/zarn}/.apt-install.lock
		mkdir -p "$(dirname "$lock")"
		(flock -w 1200 9 && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null) 9>>"$lock"
	fi
}

# Packages every host build needs (ccache: the builds compile through it, ZARN_CCACHE; dvb-tools:
# zarnctl's test reads its channels files back with dvb-format-convert).
ZARN_HOST_PACKAGES=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev
	libcli11-dev nlohmann-json3-dev libfmt-dev libtomlplusplus-dev binutils linux-libc-dev ccache dvb-tools)

# What the stages install beside those, all installed by scripts/test.sh before its jobs start:
# the cross toolchains and qemu-user (20, 65), the sanitizer runtimes (30, 50), the static
# checkers (40), the kernel builds' tools (60), the packaging tools (65), the guests' emulators
# and tools (70). Each stage still installs what it needs itself, for a run by hand.
ZARN_CI_PACKAGES=(googletest qemu-user dpkg-dev g++-mipsel-linux-gnu g++-arm-linux-gnueabi g++-arm-linux-gnueabihf
	binutils-mipsel-linux-gnu binutils-arm-linux-gnueabi binutils-arm-linux-gnueabihf libclang-rt-14-dev
	clang-format clang-tidy cppcheck make gcc libc6-dev kmod libelf1 perl xz-utils sparse cpio build-essential
	debhelper dh-dkms dkms lintian help2man man-db bash-completion autopkgtest qemu-system-x86 qemu-system-arm
	qemu-system-mips)

# The device-tree tools: dtc, and the schema checker of the frontend's binding
# (scripts/kernel/check-binding.sh) and of the ARMv7 guest's tree (scripts/qemu/run-target.sh).
ZARN_DT_PACKAGES=(device-tree-compiler dt-schema)

# zarn_ccache_counts: "HITS MISSES" of ccache's cache so far (its own statistics, wherever the
# machine keeps the cache), or nothing without ccache.
zarn_ccache_counts() {
	command -v ccache >/dev/null 2>&1 || return 0
	ccache --print-stats 2>/dev/null | awk -F '\t' '
		$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 }
		$1 == "cache_miss" { m += $2 }
		END { print h + 0, m + 0 }'
}

# What the stages' CMake builds (stages 10, 20, 30, 40, 50 and the guests' programs) add to their
# configuration: RelWithDebInfo with line tables only (-g1) instead of full debugging information
# (-g). The code is the same (-g never changes it), backtraces and sanitizer reports still name
# file and line, and every compile costs about a third less (CLI11's sources most: 11 s instead of
# 7 s for zarnctl's commands.cpp). A build by hand with the presets keeps -g.
ZARN_STAGE_CMAKE_ARGS=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

zarn_jobs() {
	nproc 2>/dev/null || echo 2
}

# zarn_foreign_archs DEBARCH...: makes dpkg and apt know the given architectures (the kernels and
# user space of the real-kernel targets come from them), updating the package lists once when
# one was added. The host's own architecture is left out.
zarn_foreign_archs() {
	local host added=0 a
	host=$(dpkg --print-architecture)
	for a in "$@"; do
		[ "$a" = "$host" ] && continue
		if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
			echo "adding the dpkg architecture $a"
			$SUDO dpkg --add-architecture "$a"
			added=1
		fi
	done
	if [ $added -eq 1 ] || ! ls /var/lib/apt/lists/*_Packages* >/dev/null 2>&1; then zarn_apt_update; fi
}

# --- timing and counts for the summary of scripts/test.sh. Each job of a run there has
# ZARN_JOB (its name), ZARN_STEP_LOG and ZARN_COUNTS (files the summary reads); outside such a run
# they are unset and these helpers only run their command and print.

# zarn_now: seconds since the epoch, with milliseconds.
zarn_now() {
	local t=${EPOCHREALTIME:-$(date +%s.%N)}
	printf '%.3f' "${t/,/.}"
}

# zarn_step_record NAME SECONDS RC: one finished step, for the summary's longest steps.
zarn_step_record() {
	[ -n "${ZARN_STEP_LOG:-}" ] || return 0
	printf '%s\t%s\t%s\t%s\n' "${ZARN_JOB:-?}" "$1" "$2" "$3" >>"$ZARN_STEP_LOG"
}

# zarn_step NAME CMD...: runs the command CMD (a program or script, not a shell function: errexit
# does not reach into a function called here) as a named step, printing its start and its end with
# the wall time. Its exit code is the command's.
zarn_step() {
	local name=$1 t0 rc=0 secs
	shift
	t0=$(zarn_now)
	echo "--- step $name: start"
	"$@" || rc=$?
	secs=$(awk -v a="$t0" -v b="$(zarn_now)" 'BEGIN { printf "%.1f", b - a }')
	echo "--- step $name: end, $secs s$([ $rc -eq 0 ] || echo ", exit code $rc")"
	zarn_step_record "$name" "$secs" "$rc"
	return $rc
}

# zarn_count KEY VALUE: a count for the summary, compared there with scripts/ci-counts.floor.
zarn_count() {
	echo "count: $1 = $2"
	[ -n "${ZARN_COUNTS:-}" ] || return 0
	printf '%s %s\n' "$1" "$2" >>"$ZARN_COUNTS"
}

# zarn_ctest CONFIG CTEST-ARGS...: ctest as a step, counting for CONFIG the tests run
# (tests.CONFIG) and the faulted runs each fault sweep scenario made (sweep.CONFIG.SCENARIO, from
# the "[ sweep    ] SCENARIO: ... N faulted runs" line it prints, kept in a JUnit file with the
# whole output of every test).
zarn_ctest() {
	local config=$1 junit rc=0 out sweeps
	shift
	junit=$(mktemp --suffix=.xml)
	out=$(mktemp)
	zarn_step "ctest $config" ctest "$@" --output-junit "$junit" --test-output-size-passed 1000000 \
		--test-output-size-failed 1000000 2>&1 | tee "$out" || rc=${PIPESTATUS[0]}
	zarn_count "tests.$config" "$(sed -n 's/^[0-9]*% tests passed, [0-9]* tests failed out of \([0-9]*\)$/\1/p' "$out" | tail -n 1)"
	if [ ! -s "$junit" ]; then
		echo "FAIL: ctest $config wrote no JUnit file ($junit): its fault sweeps are not counted" >&2
		[ "$rc" -ne 0 ] || rc=1
	fi
	sweeps=$({ grep -o '\[ sweep    \] [A-Za-z0-9_]*: [0-9]* transfers, [0-9]* faulted runs' "$junit" 2>/dev/null || true; } |
		awk '{ sub(":", "", $4); print $4, $7 }' | sort)
	if [ -n "$sweeps" ]; then
		echo "count: fault sweeps of $config: $(wc -l <<<"$sweeps") scenarios, $(awk '{ n += $2 } END { print n }' <<<"$sweeps") faulted runs"
		[ -z "${ZARN_COUNTS:-}" ] || awk -v c="$config" '{ print "sweep." c "." $1, $2 }' <<<"$sweeps" >>"$ZARN_COUNTS"
	fi
	rm -f "$junit" "$out"
	return $rc
}
