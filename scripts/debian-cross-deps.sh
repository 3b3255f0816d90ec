#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
#
# debian-cross-deps.sh DEBARCH...: installs what a Debian cross build of the packages
# (dpkg-buildpackage -a DEBARCH -Pcross,nocheck) needs, from debian/control, with apt-get
# build-dep: the target architecture's -dev packages (libfmt-dev:armhf...) and with them its C
# and C++ libraries (libc6:armhf, libstdc++6:armhf...) beside the cross toolchain's own. Makes
# dpkg know the architectures first. Nothing is installed for an architecture whose dependencies
# dpkg-checkbuilddeps finds satisfied.
#
# Those libraries are Multi-Arch: same: the target's copy and the machine's own must be of one
# version. They are installed first at the machine's versions, so that apt never upgrades the
# machine's C library to the newest of the target's (the security archive may carry newer ones
# for some architectures only: after that, the others' could not be installed at all).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
[ $# -gt 0 ] || { echo "usage: $0 DEBARCH..." >&2; exit 2; }
zarn_foreign_archs "$@"
for arch in "$@"; do
	if dpkg-checkbuilddeps -a "$arch" -P cross,nocheck debian/control >/dev/null 2>&1; then
		continue
	fi
	echo "installing the build dependencies of a Debian cross build for $arch"
	pins=()
	for lib in libc6 libgcc-s1 libstdc++6; do
		v=$(dpkg-query -W -f='${Version}' "$lib:$(dpkg --print-architecture)" 2>/dev/null) || continue
		pins+=("$lib:$arch=$v")
	done
	log=$(mktemp)
	if ! $SUDO apt-get install -y -qq --no-install-recommends "${pins[@]}" >"$log" 2>&1; then
		cat "$log" >&2
		rm -f "$log"
		echo "FAIL: ${pins[*]}: Debian's archive has not these versions for $arch, the machine's own" \
			"(Multi-Arch: same: both must be of one version); no cross build for $arch on this machine" >&2
		exit 1
	fi
	if ! $SUDO apt-get build-dep -y -qq -a "$arch" -P cross,nocheck ./ >"$log" 2>&1; then
		cat "$log" >&2
		rm -f "$log"
		echo "FAIL: apt-get build-dep -a $arch -P cross,nocheck ./" >&2
		exit 1
	fi
	rm -f "$log"
	dpkg-checkbuilddeps -a "$arch" -P cross,nocheck debian/control
done
