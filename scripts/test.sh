#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The whole test suite on a fresh Debian 12 machine: installs what it needs, then runs every stage
# of scripts/stages/ as jobs of a graph (ci_job below): a job starts once the jobs it needs have
# passed, as many build jobs at a time as the machine has processors (ZARN_CI_JOBS), and beside
# them real-kernel guests with as many virtual processors in all (ZARN_CI_GUESTS): qemu waits on
# the guest's timers most of the time, and everything but the guests' qemu runs at the idle
# priority (SCHED_IDLE, chrt -i 0; or nice 19 without chrt), so that a guest's virtual processor
# gets a real one whenever it needs it (the guests' checks give their ioctls 50 ms). Each job's
# output goes to build/ci/logs/JOB.log and is shown when it ends. The first
# failing job fails the run: no job starts after it, the running ones end, and the run exits
# non-zero.
#
# At the end: a summary of each job's wall and processor time and its five longest steps
# (zarn_step, scripts/lib.sh), and the counts (tests per ctest configuration, faulted runs of each
# fault sweep scenario, fuzzing seconds, the guests' passed checks), each compared with its floor
# in scripts/ci-counts.floor: a count below its floor, or missing, fails the run. The last line is
# "N passed, M failed" of the real-kernel guests.
#
# Environment: ZARN_CI_JOBS     processors to fill (default: nproc)
#              ZARN_CI_ONLY     run only these jobs (space-separated; what they need of the
#                               others must have run before): for trying some; no floor check
#              ZARN_CI_FLOOR    the floor file (default scripts/ci-counts.floor)
#              ZARN_CI_SETUP    0: no package installation first (a machine that has them all;
#                               the jobs still install what they miss, one at a time)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
top=$PWD
run_start=$(zarn_now)

ci=$top/build/ci
logs=$ci/logs
rm -rf "$ci"
mkdir -p "$logs"
export ZARN_STEP_LOG=$ci/steps.tsv ZARN_COUNTS=$ci/counts.txt
: >"$ZARN_STEP_LOG"
: >"$ZARN_COUNTS"
floor=${ZARN_CI_FLOOR:-$top/scripts/ci-counts.floor}

# --- the jobs: NAME, the jobs it needs, its pool (build: one processor's worth of work; guest: a
# real-kernel guest, which takes as many of the guest pool as it has virtual processors) and its
# command. In the order of preference: the first that may start does.
. scripts/qemu/targets.sh
job_names=()
declare -A job_needs job_pool job_cost job_cmd job_state job_start job_end job_rc
ci_job() {
	job_names+=("$1")
	job_needs[$1]=$2 job_pool[$1]=$3 job_cmd[$1]=$4 job_state[$1]=waiting job_cost[$1]=1
	if [ "$3" = guest ]; then
		zarn_target "${1#guest-}"
		job_cost[$1]=$zt_cpus
	fi
}
# The idle priority, for what runs beside the guests.
idle=(nice -n 19)
chrt --idle 0 true 2>/dev/null && idle=(chrt --idle 0)
export ZARN_QEMU_IDLE_STEPS="${idle[*]}"
# The guests' own programs are built in the configuration of the target's build of stage 20 (of
# the gcc build on x86-64) in build/guest-TARGET, from ccache: CCACHE_BASEDIR and CCACHE_NOHASHDIR
# make a compile in one build directory the same as in another as deep in the tree.
export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=1
# A guest job's own steps (its programs' build, the initramfs) run at the idle priority too
# (ZARN_QEMU_IDLE_STEPS, scripts/qemu/run-target.sh), its qemu at the normal one.
guest="ZARN_QEMU_KERNEL_WORK=$top/build-kernels ZARN_GUEST_BUILD_ROOT=$top/build bash scripts/stages/70-qemu-dvb.sh"
# The kernel modules and the short cross builds first, for the guests; stage 65 next, on the way
# to the x86-64 guest (it loads the zarn_fe.ko that stage 65's dkms built).
ci_job kernel "" build "bash scripts/stages/60-kernel.sh"
ci_job cross-mipsel "" build "ZARN_CROSS_TARGETS=mipsel ZARN_CROSS_FOOTPRINT=0 bash scripts/stages/20-cross.sh"
ci_job guest-mips "kernel cross-mipsel" guest "ZARN_QEMU_TARGETS=mips $guest"
ci_job packages kernel build "bash scripts/stages/65-packages.sh"
ci_job cross-armv6 "" build "ZARN_CROSS_TARGETS=armv6 ZARN_CROSS_FOOTPRINT=0 bash scripts/stages/20-cross.sh"
ci_job guest-armv6 "kernel cross-armv6" guest "ZARN_QEMU_TARGETS=armv6 $guest"
ci_job cross-armv7 "" build "ZARN_CROSS_TARGETS=armv7 ZARN_CROSS_FOOTPRINT=0 bash scripts/stages/20-cross.sh"
ci_job guest-armv7 "kernel cross-armv7" guest "ZARN_QEMU_TARGETS=armv7 $guest"
ci_job host-gcc "" build "ZARN_HOST_PRESETS=gcc bash scripts/stages/10-host.sh"
ci_job guest-x86-64 "kernel packages host-gcc" guest "ZARN_QEMU_TARGETS=x86-64 $guest"
ci_job host-clang "" build "ZARN_HOST_PRESETS=clang bash scripts/stages/10-host.sh"
ci_job sanitizers "" build "bash scripts/stages/30-sanitizers.sh"
# Lint's compilation database is the clang build's.
ci_job lint host-clang build "bash scripts/stages/40-lint.sh"
ci_job fuzz "" build "bash scripts/stages/50-fuzz.sh"
# The footprint report of the three cross builds and the gcc build.
ci_job footprint "host-gcc cross-armv7 cross-mipsel cross-armv6" build "ZARN_CROSS_BUILD=0 bash scripts/stages/20-cross.sh"

if [ -n "${ZARN_CI_ONLY:-}" ]; then
	for j in "${job_names[@]}"; do
		case " $ZARN_CI_ONLY " in *" $j "*) ;; *) job_state[$j]=skipped ;; esac
	done
	# Of what a job needs, only the jobs that run now.
	for j in "${job_names[@]}"; do
		needs=""
		for n in ${job_needs[$j]}; do
			[ "${job_state[$n]}" = skipped ] || needs+=" $n"
		done
		job_needs[$j]=${needs# }
	done
fi

# --- what the jobs install, installed first and once: apt and dpkg take one caller at a time
# (zarn_apt_install waits for the others), and stage 65 calls apt-get itself while other jobs run.
setup_start=$(zarn_now)
: >"$logs/setup.log"
# (one && chain: errexit does not reach into a command list on the left of ||)
[ "${ZARN_CI_SETUP:-1}" = 0 ] || {
	zarn_apt_update &&
		zarn_apt_install ccache &&
		zarn_foreign_archs amd64 armhf armel mipsel &&
		zarn_apt_install "${ZARN_HOST_PACKAGES[@]}" "${ZARN_DT_PACKAGES[@]}" "${ZARN_CI_PACKAGES[@]}" &&
		bash scripts/debian-cross-deps.sh armhf armel mipsel &&
		{ dpkg-checkbuilddeps debian/control >/dev/null 2>&1 || $SUDO apt-get build-dep -y -qq ./ >/dev/null; }
} >"$logs/setup.log" 2>&1 || {
	cat "$logs/setup.log"
	echo "FAIL: installing the packages of the jobs (log: $logs/setup.log)" >&2
	exit 1
}
cat "$logs/setup.log"
setup_secs=$(awk -v a="$setup_start" -v b="$(zarn_now)" 'BEGIN { printf "%.0f", b - a }')
echo "=== setup: packages installed in $setup_secs s"
read -r ccache_hits ccache_misses <<<"$(zarn_ccache_counts)"

# --- the scheduler
declare -A limit used
limit[build]=${ZARN_CI_JOBS:-$(zarn_jobs)} limit[guest]=${ZARN_CI_GUESTS:-$(zarn_jobs)}
used[build]=0 used[guest]=0
failed_job=""
declare -A pid_job

# run_job NAME: the job's command in the background, its output to its log; user and system
# seconds of its process tree (what the job waited for) to JOB.times.
run_job() {
	local name=$1 prio=()
	[ "${job_pool[$name]}" = guest ] || prio=("${idle[@]}")
	(
		export ZARN_JOB=$name
		rc=0
		"${prio[@]}" bash -c "${job_cmd[$name]}" </dev/null >"$logs/$name.log" 2>&1 || rc=$?
		# (times in this shell: a pipe's subshell would start from nothing)
		times >"$logs/$name.times.all"
		sed -n 2p "$logs/$name.times.all" >"$logs/$name.times"
		exit $rc
	) &
	pid_job[$!]=$name
	job_state[$name]=running
	job_start[$name]=$(zarn_now)
	used[${job_pool[$name]}]=$((used[${job_pool[$name]}] + job_cost[$name]))
	echo "=== job $name started$([ -z "${job_needs[$name]}" ] || echo " (after ${job_needs[$name]// /, })")"
}

# ready NAME: 0 when every job it needs has passed; 2 when one of them failed or was skipped.
ready() {
	local n
	for n in ${job_needs[$1]}; do
		case "${job_state[$n]}" in
		passed) ;;
		failed | skipped) return 2 ;;
		*) return 1 ;;
		esac
	done
	return 0
}

while :; do
	# Start what may start, in the order of preference, while its pool has room.
	if [ -z "$failed_job" ]; then
		for j in "${job_names[@]}"; do
			[ "${job_state[$j]}" = waiting ] || continue
			rc=0
			ready "$j" || rc=$?
			if [ $rc -eq 2 ]; then
				job_state[$j]=skipped
				continue
			fi
			[ $rc -eq 0 ] || continue
			# (a job costlier than its whole pool starts when the pool is empty)
			p=${job_pool[$j]}
			if [ $((used[$p] + job_cost[$j])) -le "${limit[$p]}" ] || [ "${used[$p]}" -eq 0 ]; then run_job "$j"; fi
		done
	fi
	[ ${#pid_job[@]} -gt 0 ] || break
	pid=""
	rc=0
	wait -n -p pid "${!pid_job[@]}" || rc=$?
	[ -n "$pid" ] || continue
	name=${pid_job[$pid]}
	unset "pid_job[$pid]"
	used[${job_pool[$name]}]=$((used[${job_pool[$name]}] - job_cost[$name]))
	job_end[$name]=$(zarn_now)
	job_rc[$name]=$rc
	secs=$(awk -v a="${job_start[$name]}" -v b="${job_end[$name]}" 'BEGIN { printf "%.0f", b - a }')
	echo "=== job $name: its output"
	sed 's/^/  /' "$logs/$name.log"
	if [ $rc -eq 0 ]; then
		job_state[$name]=passed
		echo "=== job $name passed ($secs s)"
	else
		job_state[$name]=failed
		echo "=== job $name FAILED ($secs s, exit code $rc; log $logs/$name.log)"
		[ -n "$failed_job" ] || failed_job=$name
		[ -z "$failed_job" ] || echo "=== no job starts after this failure; waiting for the running ones"
	fi
done
status=0
[ -z "$failed_job" ] || status=1

# --- the summary
total=$(awk -v a="$run_start" -v b="$(zarn_now)" 'BEGIN { printf "%.0f", b - a }')
echo
echo "=== summary: $total s in all, setup $setup_secs s; ${limit[build]} build jobs and guests of ${limit[guest]} virtual processors at a time; $(zarn_jobs) processors ($(nproc --all) on the machine)"
# to_secs "XmY.Zs": seconds.
to_secs() { awk -v t="$1" 'BEGIN { split(t, a, "m"); sub("s", "", a[2]); printf "%.0f", a[1] * 60 + a[2] }'; }
printf '%-16s %8s %8s %8s %8s  %s\n' job state start wall cpu "longest steps (s)"
cpu_total=0
for j in "${job_names[@]}"; do
	state=${job_state[$j]}
	[ "$state" = skipped ] && [ -n "${ZARN_CI_ONLY:-}" ] && continue
	start="-" wall="-" cpu="-"
	if [ -n "${job_end[$j]:-}" ]; then
		start=$(awk -v a="$run_start" -v b="${job_start[$j]}" 'BEGIN { printf "%.0f", b - a }')
		wall=$(awk -v a="${job_start[$j]}" -v b="${job_end[$j]}" 'BEGIN { printf "%.0f", b - a }')
		if [ -s "$logs/$j.times" ]; then
			read -r u s <"$logs/$j.times"
			cpu=$(($(to_secs "$u") + $(to_secs "$s")))
			cpu_total=$((cpu_total + cpu))
		fi
	fi
	steps=$(awk -F '\t' -v j="$j" '$1 == j { print $3 "\t" $2 }' "$ZARN_STEP_LOG" | sort -t $'\t' -k1,1 -gr |
		head -n 5 | awk -F '\t' '{ printf "%s%s %.0f", (NR > 1 ? ", " : ""), $2, $1 }')
	printf '%-16s %8s %8s %8s %8s  %s\n' "$j" "$state" "$start" "$wall" "$cpu" "$steps"
done
echo "processor time of the jobs: $cpu_total s (user and system)"
read -r hits misses <<<"$(zarn_ccache_counts)"
[ -n "$hits" ] && [ -n "$ccache_hits" ] &&
	echo "ccache: $((hits - ccache_hits)) hits, $((misses - ccache_misses)) misses in this run ($(ccache --get-config cache_dir))"

# --- the counts, against their floors
echo "=== counts (floor in ${floor#"$top"/})"
declare -A count
while read -r key value; do
	[ -n "$key" ] && count[$key]=$((${count[$key]:-0} + ${value:-0}))
done <"$ZARN_COUNTS"
# The sums that a drop anywhere would lower.
for c in $(printf '%s\n' "${!count[@]}" | sed -n 's/^sweep\.\([^.]*\)\..*/\1/p' | sort -u); do
	n=0 runs=0
	for k in "${!count[@]}"; do
		case "$k" in "sweep.$c."*) n=$((n + 1)) runs=$((runs + count[$k])) ;; esac
	done
	count[sweeps.$c]=$n count[sweep_runs.$c]=$runs
done
guests=0 guest_failures=0
for k in "${!count[@]}"; do
	case "$k" in
	guest_checks.*) guests=$((guests + count[$k])) ;;
	guest_failed.*) guest_failures=$((guest_failures + count[$k])) ;;
	esac
done
# (the sum only when all four guests counted)
[ "$(printf '%s\n' "${!count[@]}" | grep -c '^guest_checks\.')" -lt 4 ] || count[guest_checks]=$guests
for k in $(printf '%s\n' "${!count[@]}" | grep -v '^sweep\.' | sort); do
	f=""
	[ ! -f "$floor" ] || f=$(awk -v k="$k" '$1 == k { print $2 }' "$floor")
	printf '  %-28s %8s   floor %s\n' "$k" "${count[$k]}" "${f:--}"
done
# Every floor is checked; with ZARN_CI_ONLY only those of the counts this run made.
below=0
if [ ! -f "$floor" ]; then
	echo "FAIL: no floor file $floor" >&2
	below=1
else
	checked=0
	while read -r key min; do
		case "$key" in "" | "#"*) continue ;; esac
		if ! [[ $min =~ ^[0-9]+$ ]]; then
			echo "FAIL: $floor: the floor of $key is '$min'; accepted is a whole number" >&2
			below=$((below + 1))
			continue
		fi
		if [ -z "${count[$key]:-}" ]; then
			[ -z "${ZARN_CI_ONLY:-}" ] || continue
			echo "FAIL: count $key is missing (floor $min)" >&2
			below=$((below + 1))
		elif [ "${count[$key]}" -lt "$min" ]; then
			echo "FAIL: count $key is ${count[$key]}, below its floor $min" >&2
			below=$((below + 1))
		fi
		checked=$((checked + 1))
	done <"$floor"
	[ $below -eq 0 ] && echo "every count at or above its floor ($checked floors checked)"
fi
# This run's counts, in the floor file's format, for raising the floors by hand.
for k in $(printf '%s\n' "${!count[@]}" | sort); do echo "$k ${count[$k]}"; done >"$ci/counts.floor"
echo "(this run's counts as a floor file: ${ci#"$top"/}/counts.floor)"
[ $below -eq 0 ] || status=1
[ -z "$failed_job" ] || echo "FAIL: job $failed_job failed" >&2
# Guests that did not run count as failed (in a run of all the jobs).
[ -n "${ZARN_CI_ONLY:-}" ] || for t in x86-64 armv7 armv6 mips; do
	[ "${job_state[guest-$t]}" = passed ] || [ -n "${count[guest_failed.$t]:-}" ] || guest_failures=$((guest_failures + 1))
done
echo "$guests passed, $guest_failures failed"
exit $status
