#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The device-tree bindings of kernel/bindings/ (the frontend's zarn,fe.yaml) against dt-schema:
# each binding against the meta-schemas (dt-doc-validate), and its examples, compiled with dtc,
# against the bindings and dt-schema's own schemas (dt-validate). Trees given as arguments (.dtb
# files, such as the ARMv7 guest's of scripts/qemu/run-target.sh) are checked against the
# bindings of kernel/bindings/ only: the rest of such a tree has no schema here. Any message of
# any of the tools fails the check.
#   check-binding.sh [DTB...]
set -euo pipefail
trees=()
for dtb in "$@"; do
	[ -f "$dtb" ] || { echo "$0: no device tree $dtb" >&2; exit 2; }
	trees+=("$(realpath "$dtb")")
done
cd "$(dirname "$0")/../.."
. scripts/lib.sh
zarn_apt_install "${ZARN_DT_PACKAGES[@]}"

bindings=$PWD/kernel/bindings
work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-binding.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0

# run WHAT CMD...: runs a tool; anything it prints, or a non-zero exit, is a finding.
run() {
	local what=$1 rc=0
	shift
	"$@" >"$work/out" 2>&1 || rc=$?
	if [ $rc -ne 0 ] || [ -s "$work/out" ]; then
		echo "$what: $(basename "$1") (exit code $rc):" >&2
		sed 's/^/  /' "$work/out" >&2
		status=1
		return 1
	fi
}

mapfile -t files < <(find "$bindings" -name '*.yaml' | sort)
if [ ${#files[@]} -eq 0 ]; then
	echo "no bindings in $bindings" >&2
	exit 1
fi
for f in "${files[@]}"; do
	run "${f#"$PWD"/}" dt-doc-validate -u "$bindings" "$f" || true
done
# The bindings and dt-schema's core schemas, processed once for every dt-validate below.
run "processing the schemas" dt-mk-schema -j -o "$work/schemas.json" "$bindings" || exit 1

for f in "${files[@]}"; do
	name=${f#"$bindings"/}
	name=${name//\//_}
	name=${name%.yaml}
	# The examples sit in a wrapper node of dt-extract-example's with #address-cells and
	# #size-cells that its own children need not use.
	dt-extract-example "$f" >"$work/$name.dts" || { status=1; continue; }
	run "${f#"$PWD"/}: example" dtc -Wno-avoid_unnecessary_addr_size -I dts -O dtb \
		-o "$work/$name.dtb" "$work/$name.dts" || true
	# A tree that dtc wrote despite its warnings is checked too.
	if [ -f "$work/$name.dtb" ]; then
		run "${f#"$PWD"/}: example" dt-validate -m -s "$work/schemas.json" "$work/$name.dtb" || true
	fi
done

for dtb in "${trees[@]}"; do
	run "$dtb" dt-validate -l "$bindings/" -s "$work/schemas.json" "$dtb" || true
done

if [ $status -eq 0 ]; then
	echo "bindings: ${files[*]#"$PWD"/} valid, examples valid${trees[*]:+, trees ${trees[*]} valid}"
fi
exit $status
