#!/usr/bin/env bash
# Fetches the newest Debian 12 kernel of one real-kernel target (scripts/qemu/targets.sh) and
# unpacks it, never installing anything: the image (vmlinuz, modules, device trees), its headers,
# the headers' -common part of the same version and the build machine's linux-kbuild of the same
# version (the host tools the headers' scripts/ and tools/ symlinks point at).
#
#   fetch.sh TARGET WORKDIR        TARGET: x86-64 armv7 armv6 mips
#
# The version is resolved at run time from the flavour's meta-package
# (linux-image-<flavour>:<debarch>); armhf may carry a newer point release than armel and mipsel.
# Packages are downloaded with apt-get download into ${ZARN_CACHE_DIR:-/var/cache/zarn}/debs (a
# .deb already there is reused) and unpacked with dpkg-deb -x into WORKDIR/root. The headers' absolute
# references (the arch Makefile's "include /usr/src/...-common/Makefile", the modules' build and
# source links) are repointed at the unpacked copy, and depmod -b indexes the unpacked modules.
#
# WORKDIR/kernel.env then holds shell assignments:
#   kver     kernel release (6.1.0-50-rpi)     kpkgver  Debian package version (6.1.176-1)
#   kdir     headers build directory (KDIR)   image    the kernel image (vmlinuz)
#   moddir   lib/modules/<kver> of the image  dtbdir   the image's device trees ("" if none)
# and a line per package fetched with its size is printed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
. "$top/scripts/lib.sh"
. "$top/scripts/qemu/targets.sh"

if [ $# -ne 2 ]; then
	echo "usage: $0 TARGET WORKDIR   (TARGET: $ZARN_QEMU_ALL_TARGETS)" >&2
	exit 2
fi
zarn_target "$1" || exit 2
mkdir -p "$2"
work=$(cd "$2" && pwd)
cache=${ZARN_CACHE_DIR:-/var/cache/zarn}/debs
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
	echo "fetch: cache directory $cache is not writable; set ZARN_CACHE_DIR to one that is" >&2
	exit 1
fi
build_arch=$(dpkg --print-architecture)

# Records "PACKAGE VERSION DEPENDS..." of what apt-cache show prints for its arguments (each apt
# call reads the whole package lists, so the look-ups are few and batched).
records() {
	{ apt-cache show "$@" 2>/dev/null || true; } | awk '
		/^Package: / { p = $2 } /^Version: / { v = $2 } /^Depends: / { d = substr($0, 10) }
		/^$/ { if (v != "") print p, v, d; p = v = d = "" }
		END { if (v != "") print p, v, d }'
}

meta=linux-image-$zt_flavour:$zt_debarch
meta_records=$(records "$meta")
if [ -z "$meta_records" ]; then
	# Fresh machines have no package lists yet.
	zarn_apt_update
	meta_records=$(records "$meta")
fi
if [ -z "$meta_records" ]; then
	echo "fetch: apt knows no $meta; is $zt_debarch a dpkg foreign architecture" \
		"(dpkg --add-architecture $zt_debarch && apt-get update)?" >&2
	exit 1
fi
# The newest version of the meta-package, and the image it pins.
meta_version="" meta_depends=""
while read -r _pkg version depends; do
	if [ -z "$meta_version" ] || dpkg --compare-versions "$version" gt "$meta_version"; then
		meta_version=$version meta_depends=$depends
	fi
done <<<"$meta_records"
image_pkg=$(grep -o "linux-image-[0-9][^ ,]*-$zt_flavour" <<<"$meta_depends" | head -n 1 || true)
kpkgver=$(sed -n "s/.*$image_pkg (= \([^)]*\)).*/\1/p" <<<"$meta_depends")
if [ -z "$image_pkg" ] || [ -z "$kpkgver" ]; then
	echo "fetch: $meta $meta_version does not depend on one linux-image-<version>-$zt_flavour" \
		"(Depends: ${meta_depends:-none})" >&2
	exit 1
fi
kver=${image_pkg#linux-image-}
headers_pkg=linux-headers-$kver
headers_depends=$(records "$image_pkg:$zt_debarch=$kpkgver" "$headers_pkg:$zt_debarch=$kpkgver" |
	awk -v h="$headers_pkg" '$1 == h { $1 = $2 = ""; print; exit }')
common_pkg=$(grep -o 'linux-headers-[^ ,]*-common[^ ,]*' <<<"$headers_depends" | head -n 1 || true)
kbuild_pkg=$(grep -o 'linux-kbuild-[0-9.]*' <<<"$headers_depends" | head -n 1 || true)
if [ -z "$common_pkg" ] || [ -z "$kbuild_pkg" ]; then
	echo "fetch: $headers_pkg:$zt_debarch $kpkgver is unknown or names no -common headers or" \
		"linux-kbuild package (Depends: ${headers_depends:-none})" >&2
	exit 1
fi
echo "target $zt_name: $meta $meta_version -> kernel $kver, packages of version $kpkgver"

# The four packages: NAME ARCH each (ARCH "all": architecture-independent). A .deb in the cache
# of the right name and version is reused; the others come in one apt-get download, into a
# directory of its own first, so that a download cut short never looks like a cached one.
packages=("$image_pkg $zt_debarch" "$headers_pkg $zt_debarch" "$common_pkg all" "$kbuild_pkg $build_arch")
fetch_start=$(date +%s)
debs=() wanted=() downloaded=0 reused=0
for entry in "${packages[@]}"; do
	read -r name arch <<<"$entry"
	file="$cache/${name}_${kpkgver//:/%3a}_$arch.deb"
	debs+=("$file")
	if [ -f "$file" ] && [ "$(dpkg-deb -f "$file" Package Version 2>/dev/null | tr '\n' ' ')" = \
		"Package: $name Version: $kpkgver " ]; then
		reused=$((reused + $(stat -c %s "$file")))
		printf '  cached      %10d bytes  %s\n' "$(stat -c %s "$file")" "$(basename "$file")"
	elif [ "$arch" = all ]; then
		wanted+=("$name=$kpkgver")
	else
		wanted+=("$name:$arch=$kpkgver")
	fi
done
if [ ${#wanted[@]} -gt 0 ]; then
	tmp=$(mktemp -d "$cache/.download.XXXXXX")
	if ! (cd "$tmp" && apt-get download -q -o APT::Sandbox::User=root "${wanted[@]}" >/dev/null); then
		rm -rf "$tmp"
		echo "fetch: apt-get download ${wanted[*]} failed (stale package lists? run apt-get update)" >&2
		exit 1
	fi
	for f in "$tmp"/*.deb; do
		downloaded=$((downloaded + $(stat -c %s "$f")))
		printf '  downloaded  %10d bytes  %s\n' "$(stat -c %s "$f")" "$(basename "$f")"
		mv "$f" "$cache/"
	done
	rmdir "$tmp"
fi
for f in "${debs[@]}"; do
	[ -f "$f" ] || { echo "fetch: apt-get download gave no $f" >&2; exit 1; }
done
echo "fetched in $(($(date +%s) - fetch_start)) s: $downloaded bytes downloaded, $reused bytes from $cache"

# Unpack (again only when the set of packages changed).
dest=$work/root
stamp=$dest/.zarn-debs
want=$(for d in "${debs[@]}"; do basename "$d"; done)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
	unpack_start=$(date +%s)
	rm -rf "$dest"
	mkdir -p "$dest"
	for d in "${debs[@]}"; do dpkg-deb -x "$d" "$dest"; done

	# The arch headers' Makefile includes the -common one by its installed path.
	kdir=$dest/usr/src/linux-headers-$kver
	sed -i "s|^include /usr/src/|include $dest/usr/src/|" "$kdir/Makefile"
	# Absolute links into the headers or kbuild (lib/modules/<kver>/build and source) become
	# relative links inside the unpacked tree.
	while IFS= read -r -d '' link; do
		target=$(readlink "$link")
		ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$dest$target")" "$link"
	done < <(find "$dest" -type l \( -lname '/usr/src/*' -o -lname '/usr/lib/linux-kbuild-*' \) -print0)
	echo "$want" >"$stamp"
	echo "unpacked into $dest in $(($(date +%s) - unpack_start)) s"
fi

kdir=$dest/usr/src/linux-headers-$kver
image=$dest/boot/vmlinuz-$kver
moddir=$dest/lib/modules/$kver
dtbdir=$dest/usr/lib/linux-image-$kver
[ -d "$dtbdir" ] || dtbdir=""
problems=()
grep -q "^include $dest/" "$kdir/Makefile" || problems+=("$kdir/Makefile does not include the unpacked -common Makefile")
for f in "$kdir/scripts/basic/fixdep" "$kdir/scripts/mod/modpost" "$kdir/.config" "$kdir/Module.symvers" "$image"; do
	[ -e "$f" ] || problems+=("$f is missing (or a dangling link)")
done
leftover=$(find "$dest" -type l -lname '/*' ! -exec test -e {} \; -print | head -n 5)
[ -z "$leftover" ] || problems+=("absolute links that do not resolve: $leftover")
if [ -n "$zt_dtb" ] && [ ! -f "$dtbdir/$zt_dtb" ]; then
	problems+=("the image has no device tree $zt_dtb under ${dtbdir:-usr/lib/linux-image-$kver}")
fi

# The image ships no module index (its postinst runs depmod): make one for the unpacked tree.
if [ ! -s "$moddir/modules.dep" ] || [ "$moddir/modules.dep" -ot "$stamp" ]; then
	depmod -b "$dest" "$kver"
fi
for m in dvb-core mc; do
	grep -q "/$m\.ko[.a-z]*:" "$moddir/modules.dep" || problems+=("the image has no $m.ko")
done
dvb_deps=$(grep "/dvb-core\.ko[.a-z]*:" "$moddir/modules.dep" | cut -d: -f2 || true)
case "$dvb_deps" in */mc.ko*) ;; *) problems+=("dvb-core.ko does not depend on mc.ko (depends:$dvb_deps)") ;; esac
if [ ${#problems[@]} -gt 0 ]; then
	for p in "${problems[@]}"; do echo "fetch: $p" >&2; done
	exit 1
fi

{
	echo "# Written by scripts/kernel/fetch.sh $zt_name: the unpacked Debian kernel of the target."
	for v in kver kpkgver kdir image moddir dtbdir; do printf '%s=%q\n' "$v" "${!v}"; done
} >"$work/kernel.env"
cat "$work/kernel.env"
