#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The whole test suite on a fresh Debian 12 machine: installs what it needs, builds and runs every
# stage in scripts/stages/ in order. Stops at the first failing stage.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

zarn_apt_update
# ccache comes with the host packages; the counts before the first stage are those of earlier runs.
zarn_apt_install ccache
read -r ccache_hits ccache_misses <<<"$(zarn_ccache_counts)"
status=0
for stage in scripts/stages/[0-9][0-9]-*.sh; do
	name=$(basename "$stage" .sh)
	start=$(date +%s)
	echo "=== stage $name"
	if bash "$stage"; then
		echo "=== stage $name passed ($(( $(date +%s) - start )) s)"
	else
		echo "=== stage $name FAILED ($(( $(date +%s) - start )) s)"
		status=1
		break
	fi
done
read -r hits misses <<<"$(zarn_ccache_counts)"
[ -n "$hits" ] && [ -n "$ccache_hits" ] &&
	echo "ccache: $((hits - ccache_hits)) hits, $((misses - ccache_misses)) misses in this run ($(ccache --get-config cache_dir))"
exit $status
