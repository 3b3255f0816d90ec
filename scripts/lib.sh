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
		$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
	fi
}

# Packages every host build needs (ccache: the builds compile through it, ZARN_CCACHE; dvb-tools:
# zarnctl's test reads its channels files back with dvb-format-convert).
ZARN_HOST_PACKAGES=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev
	libcli11-dev nlohmann-json3-dev libfmt-dev libtomlplusplus-dev binutils linux-libc-dev ccache dvb-tools)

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
