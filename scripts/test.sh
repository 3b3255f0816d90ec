#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: installs what it needs, builds and runs every
# stage in scripts/stages/ in order. Stops at the first failing stage.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

zarn_apt_update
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
exit $status
