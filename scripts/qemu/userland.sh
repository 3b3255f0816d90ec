#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The guest's user space for one real-kernel target (scripts/qemu/targets.sh): Debian's packages
# of the target's architecture, downloaded and unpacked (never installed), and the project's
# guest programs cross-built for it.
#
# usage: userland.sh TARGET WORKDIR
#   TARGET   x86-64, armv7, armv6 or mips
#   WORKDIR  the target's work directory; writes
#              WORKDIR/userland/          busybox-static, dvb-tools and every package of their
#                                         Depends closure (the C library with its loader and
#                                         gconv converters, libdvbv5-0, libudev1, ...), and
#                                         dvb-apps (for femon), each unpacked with dpkg-deb -x,
#                                         laid out as on the target
#              WORKDIR/tools/             the bus server, zarn-ts-check, zarn-fe-check and
#                                         zarnctl, static, for the target
#              WORKDIR/server-build/      their CMake build directory (or, with
#                                         ZARN_GUEST_BUILD_ROOT set, ROOT/guest-TARGET)
# The programs are built in the configuration of the target's own build (zt_cmake_preset: the
# cross build of stage 20, the gcc build on x86-64), only linked statically and stripped when
# copied to tools/: with ccache, and a build directory as deep in the tree as the presets' own
# (scripts/test.sh sets ZARN_GUEST_BUILD_ROOT=build, CCACHE_BASEDIR and CCACHE_NOHASHDIR), every
# source those builds compiled comes from the cache.
# The .deb files are kept in ${ZARN_CACHE_DIR:-/var/cache/zarn}/debs: a package whose candidate
# version is there already is not downloaded again.
set -euo pipefail
if [ $# -ne 2 ]; then
	echo "usage: $0 TARGET WORKDIR (TARGET: x86-64, armv7, armv6 or mips)" >&2
	exit 2
fi
mkdir -p "$2"
work=$(realpath "$2")
cd "$(dirname "$0")/../.."
. scripts/lib.sh
. scripts/qemu/targets.sh
zarn_target "$1"
cache=${ZARN_CACHE_DIR:-/var/cache/zarn}/debs
mkdir -p "$cache"
arch=$zt_debarch

# --- packages
# The foreign architecture must be known to dpkg and apt for its package lists to exist.
if [ "$arch" != "$(dpkg --print-architecture)" ] &&
	! dpkg --print-foreign-architectures | grep -qx "$arch"; then
	echo "userland: dpkg does not know the architecture $arch; run" \
		"'dpkg --add-architecture $arch && apt-get update' first" >&2
	exit 1
fi

# The packages and what they depend on (Depends and Pre-Depends, recursively; virtual packages,
# shown as <name>, are left out: their providers are listed as well). Each apt-cache call reads
# the whole package lists of every architecture (seconds), so there are two.
closure() {
	apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
		--no-replaces --no-enhances "busybox-static:$arch" "dvb-tools:$arch" 2>/dev/null |
		awk '/^[^ <]/ { print }' | sort -u
}
mapfile -t pkgs < <(closure)
if [ ${#pkgs[@]} -lt 3 ]; then
	# Fresh machines have no package lists yet (or only old ones).
	zarn_apt_update
	mapfile -t pkgs < <(closure)
fi
if [ ${#pkgs[@]} -lt 3 ]; then
	echo "userland: apt knows no busybox-static:$arch and dvb-tools:$arch (found: ${pkgs[*]:-nothing})" >&2
	exit 1
fi
# dvb-apps for femon alone, without its closure (X11, teletext and udev libraries for its other
# programs): femon needs only the C library and the package's own libdvbapi.so.
pkgs+=("dvb-apps:$arch")

# Candidate versions: "NAME VERSION ARCH" for each package.
mapfile -t cands < <(apt-cache show --no-all-versions "${pkgs[@]}" | awk -F': ' '
	$1 == "Package" { n = $2 } $1 == "Version" { v = $2 } $1 == "Architecture" { a = $2 }
	/^$/ { if (n != "") print n, v, a; n = "" }
	END { if (n != "") print n, v, a }')
if [ ${#cands[@]} -ne ${#pkgs[@]} ]; then
	echo "userland: apt-cache show gave ${#cands[@]} candidates for the ${#pkgs[@]} packages ${pkgs[*]}" >&2
	exit 1
fi

# The .deb of each candidate in the cache, as apt-get download names it (NAME_VERSION_ARCH.deb,
# the epoch's colon written as %3a); the missing ones come in one apt-get download, into a
# directory of its own first, so that an interrupted or concurrent download never leaves a
# partial file under the final name.
debs=() specs=() downloaded=0
for c in "${cands[@]}"; do
	read -r name version parch <<<"$c"
	deb=$cache/${name}_${version//:/%3a}_${parch}.deb
	debs+=("$deb")
	[ -s "$deb" ] || specs+=("$name:$parch=$version")
done
if [ ${#specs[@]} -gt 0 ]; then
	tmp=$(mktemp -d "$cache/.download.XXXXXX")
	if ! (cd "$tmp" && apt-get download -qq -o APT::Sandbox::User=root "${specs[@]}"); then
		rm -rf "$tmp"
		echo "userland: apt-get download ${specs[*]} failed" >&2
		exit 1
	fi
	for f in "$tmp"/*.deb; do
		downloaded=$((downloaded + $(stat -c %s "$f")))
		mv "$f" "$cache/"
	done
	rm -rf "$tmp"
fi

rm -rf "$work/userland"
mkdir -p "$work/userland"
for deb in "${debs[@]}"; do
	if [ ! -s "$deb" ]; then
		echo "userland: apt-get download gave no $deb" >&2
		exit 1
	fi
	dpkg-deb -x "$deb" "$work/userland"
	echo "userland: $(basename "$deb") ($(stat -c %s "$deb") bytes)"
done
echo "userland: ${#debs[@]} packages, $downloaded bytes downloaded (${#specs[@]} packages), the others from $cache"

# What make-initramfs.sh takes from here must be there.
ul=$work/userland
for f in bin/busybox usr/bin/dvb-fe-tool usr/bin/dvbv5-zap usr/bin/dvbv5-scan usr/bin/femon; do
	if [ ! -f "$ul/$f" ]; then
		echo "userland: $f is missing from the unpacked packages" >&2
		exit 1
	fi
done
interp=$(readelf -lW "$ul/usr/bin/dvbv5-scan" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
if [ -z "$interp" ] || [ ! -e "$ul$interp" ]; then
	echo "userland: the loader of the DVB tools (${interp:-no PT_INTERP}) is not in $ul" >&2
	exit 1
fi
if ! compgen -G "$ul/usr/lib/*/gconv/ISO8859-1.so" >/dev/null; then
	echo "userland: glibc's gconv ISO8859-1 converter is not in $ul/usr/lib/*/gconv" >&2
	exit 1
fi
echo "userland: $(du -sk "$ul" | cut -f1) KiB in $ul, loader $interp"

# --- bus server
# elf_abi FILE: class, byte order, machine and (ARM) float ABI from the ELF header.
elf_abi() {
	readelf -hW "$1" | awk -F': *' '
		$1 ~ /Class|Data|Machine/ { s = s sep $2; sep = ", " }
		$1 ~ /Flags/ && match($2, /(hard|soft)-float/) { f = ", " substr($2, RSTART, RLENGTH) }
		END { print s f }'
}

build=$work/server-build
[ -z "${ZARN_GUEST_BUILD_ROOT:-}" ] || build=$(realpath -m "$ZARN_GUEST_BUILD_ROOT")/guest-$zt_name
# The guest's own programs, linked statically (the guest has only the DVB tools' libraries): the
# bus server, the stream checker, the frontend checker and the command-line tool.
guest_tools=(zarn-vi2c-server zarn-ts-check zarn-fe-check zarnctl)
static=(-DZARN_BUILD_TESTS=OFF -DZARN_BUILD_TOOLS=ON -DCMAKE_EXE_LINKER_FLAGS=-static)
# A build directory of another configuration starts afresh (CMake would drop the options above
# when its compiler changes).
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx 'CMAKE_EXE_LINKER_FLAGS:STRING=-static' "$build/CMakeCache.txt"; then
	rm -rf "$build"
fi
cmake --preset "$zt_cmake_preset" -B "$build" "${static[@]}" "${ZARN_STAGE_CMAKE_ARGS[@]}"
cmake --build "$build" --target "${guest_tools[@]}" -j "$(zarn_jobs)"

want=$(elf_abi "$ul/bin/busybox")
rm -rf "$work/tools"
mkdir -p "$work/tools"
for tool in "${guest_tools[@]}"; do
	bin=$(find "$build/tools" -type f -name "$tool" -perm -u+x | head -n 1)
	if [ -z "$bin" ]; then
		echo "userland: the build made no $tool under $build/tools" >&2
		exit 1
	fi
	if readelf -lW "$bin" | grep -q "INTERP" || readelf -dW "$bin" | grep -q "(NEEDED)"; then
		echo "userland: $bin is not static:" >&2
		readelf -lW "$bin" | grep -A1 INTERP >&2
		readelf -dW "$bin" | grep "(NEEDED)" >&2
		exit 1
	fi
	got=$(elf_abi "$bin")
	if [ "$got" != "$want" ]; then
		echo "userland: $bin is built for [$got], the $zt_name guest's busybox for [$want]" >&2
		exit 1
	fi
	# ARM: no instructions beyond the processor's architecture (ARMv6 for armv6, ARMv7 for armv7).
	cpu_arch=""
	if [ "$zt_arch" = arm ]; then
		cpu_arch=$(readelf -A "$bin" | awk '$1 == "Tag_CPU_arch:" { print $2 }')
		case "$zt_name:$cpu_arch" in
		armv6:v4* | armv6:v5* | armv6:v6 | armv6:v6K* | armv7:v[4-7]*) ;;
		*)
			echo "userland: $bin has Tag_CPU_arch ${cpu_arch:-none}, too new for $zt_name" >&2
			exit 1
			;;
		esac
	fi
	# Without the debugging information of the build's configuration: the initramfs stays small.
	"${zt_cross}strip" -o "$work/tools/$tool" "$bin"
	echo "userland: $tool $work/tools/$tool ($(du -k "$work/tools/$tool" | cut -f1) KiB stripped; $got${cpu_arch:+, Tag_CPU_arch $cpu_arch})"
done
