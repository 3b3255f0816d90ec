#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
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
# modpost of a target of another architecture than the build machine's (armhf, armel, mipsel on
# amd64): the build machine's linux-kbuild has the host tools, but its modpost knows the device-
# table layout of the build machine only (sizeof(struct of_device_id) is 200 on amd64, 196 on ARM
# and MIPS), so it stops on any module with a MODULE_DEVICE_TABLE(of, ...) of the target. So three
# more packages come: the target architecture's own linux-kbuild of the same version, built on the
# target and so with its layout, the target's libc6 (all that its modpost links against) and the
# build machine's qemu-user-static, of which only the target's qemu-<arch>-static is unpacked
# (static: it needs nothing installed). They go into WORKDIR/modpost (sysroot/: the two target
# packages, with an empty etc/ld.so.cache so that the target's loader looks only there), and the
# tree's scripts/mod/modpost becomes a wrapper that runs the target's modpost.real-<lsb|msb>-<32|64>
# (chosen by the ELF class and byte order of the kernel's modules, as Debian's own wrapper chooses
# by the module's) under that qemu with -L sysroot. The other host tools (fixdep, objtool, ...)
# stay the build machine's. For every target, the tree's modpost is then checked on a copy of
# one of the image's modules with an of_device_id table: it must give that module's aliases back
# as the kernel's own build wrote them into its .modinfo.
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

# The packages: NAME ARCH VERSION PLACE each (ARCH "all": architecture-independent; PLACE: root,
# the unpacked kernel; sysroot, the target's modpost and its libc; qemu, the one program of it).
packages=("$image_pkg $zt_debarch $kpkgver root" "$headers_pkg $zt_debarch $kpkgver root"
	"$common_pkg all $kpkgver root" "$kbuild_pkg $build_arch $kpkgver root")
tools=$work/modpost
qemu_prog=""
if [ "$zt_debarch" != "$build_arch" ]; then
	# The target's modpost (see the top): its linux-kbuild of the kernel's version, the newest
	# libc6 of its architecture and the newest qemu-user-static of the build machine's.
	qemu_prog=qemu-${zt_qemu#qemu-system-}-static
	tool_records=$(records "$kbuild_pkg:$zt_debarch=$kpkgver" "libc6:$zt_debarch" "qemu-user-static:$build_arch")
	# newest NAME: the newest version of NAME in tool_records.
	newest() {
		local best="" p v d
		while read -r p v d; do
			[ "$p" = "$1" ] || continue
			if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
		done <<<"$tool_records"
		echo "$best"
	}
	libc_version=$(newest libc6)
	qemu_version=$(newest qemu-user-static)
	if [ "$(newest "$kbuild_pkg")" != "$kpkgver" ] || [ -z "$libc_version" ] || [ -z "$qemu_version" ]; then
		echo "fetch: apt knows no $kbuild_pkg:$zt_debarch $kpkgver, libc6:$zt_debarch or" \
			"qemu-user-static:$build_arch (the target's own modpost and what runs it)" >&2
		exit 1
	fi
	packages+=("$kbuild_pkg $zt_debarch $kpkgver sysroot" "libc6 $zt_debarch $libc_version sysroot"
		"qemu-user-static $build_arch $qemu_version qemu")
	echo "modpost: the $zt_debarch $kbuild_pkg's, under $qemu_prog (qemu-user-static $qemu_version)" \
		"with the $zt_debarch libc6 $libc_version"
fi

# A .deb in the cache of the right name and version is reused; the others come in one apt-get
# download, into a directory of its own first, so that a download cut short never looks like a
# cached one.
fetch_start=$(date +%s)
debs=() places=() wanted=() downloaded=0 reused=0
for entry in "${packages[@]}"; do
	read -r name arch version place <<<"$entry"
	file="$cache/${name}_${version//:/%3a}_$arch.deb"
	debs+=("$file")
	places+=("$place")
	if [ -f "$file" ] && [ "$(dpkg-deb -f "$file" Package Version 2>/dev/null | tr '\n' ' ')" = \
		"Package: $name Version: $version " ]; then
		reused=$((reused + $(stat -c %s "$file")))
		printf '  cached      %10d bytes  %s\n' "$(stat -c %s "$file")" "$(basename "$file")"
	elif [ "$arch" = all ]; then
		wanted+=("$name=$version")
	else
		wanted+=("$name:$arch=$version")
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
	rm -rf "$dest" "$tools"
	mkdir -p "$dest"
	for i in "${!debs[@]}"; do
		case ${places[i]} in
		root) dpkg-deb -x "${debs[i]}" "$dest" ;;
		sysroot) mkdir -p "$tools/sysroot" && dpkg-deb -x "${debs[i]}" "$tools/sysroot" ;;
		qemu)
			dpkg-deb --fsys-tarfile "${debs[i]}" | tar -xO "./usr/bin/$qemu_prog" >"$tools/$qemu_prog"
			chmod 755 "$tools/$qemu_prog"
			;;
		esac
	done
	# With no cache of its own the target's loader would read the build machine's
	# /etc/ld.so.cache; an empty one makes it search the sysroot's directories only.
	[ -z "$qemu_prog" ] || { mkdir -p "$tools/sysroot/etc" && : >"$tools/sysroot/etc/ld.so.cache"; }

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
leftover=$(find "$dest" ${qemu_prog:+"$tools"} -type l -lname '/*' ! -exec test -e {} \; -print | head -n 5)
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

# The tree's modpost, checked on a module of the image that has an of_device_id table (the first
# of: alias of modules.alias names it): run on a copy, it must give back aliases that the
# kernel's own build wrote into the module's .modinfo, among them an of: one. The build machine's
# modpost on a foreign target's module stops at the table's size instead.
sq() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
ref_name=$(awk '$1 == "alias" && $2 ~ /^of:/ { print $3; exit }' "$moddir/modules.alias")
ref=$(awk -F: -v n="$ref_name" '{ b = $1; sub(/.*\//, "", b); sub(/\.ko$/, "", b); gsub(/-/, "_", b)
	if (b == n) { print $1; exit } }' "$moddir/modules.dep")
modpost=$dest/usr/lib/$kbuild_pkg/scripts/mod/modpost
if [ -z "$ref" ] || [ ! -f "$moddir/$ref" ]; then
	problems+=("no module of the image with an of: alias (${ref_name:-none in modules.alias}) to check modpost on")
elif [ -n "$qemu_prog" ]; then
	# The target's modpost.real-<lsb|msb>-<32|64>: by the ELF class and byte order of the
	# kernel's modules (EI_CLASS and EI_DATA: 1 or 2).
	read -r class data < <(od -An -tu1 -j4 -N2 "$moddir/$ref")
	case "$class $data" in
	"1 1") variant=lsb-32 ;; "2 1") variant=lsb-64 ;; "1 2") variant=msb-32 ;; "2 2") variant=msb-64 ;;
	*)
		variant=""
		problems+=("$ref is not an ELF module (class $class, data $data)")
		;;
	esac
	if [ -n "$variant" ]; then
		real=$tools/sysroot/usr/lib/$kbuild_pkg/scripts/mod/modpost.real-$variant
		[ -x "$real" ] || problems+=("$real is missing")
		wrapper="#!/bin/sh
# scripts/mod/modpost of this tree, written by zarn's scripts/kernel/fetch.sh $zt_name: the
# $build_arch $kbuild_pkg's modpost knows the $build_arch device-table layout only, so this runs the
# $zt_debarch $kbuild_pkg's own ($kpkgver), whose layout is the target's, under qemu-user.
exec $(sq "$tools/$qemu_prog") -L $(sq "$tools/sysroot") $(sq "$real") \"\$@\"
"
		# Rewritten only when it differs: Kbuild runs modpost again when the program is newer.
		printf '%s' "$wrapper" >"$modpost.new"
		if cmp -s "$modpost.new" "$modpost"; then
			rm "$modpost.new"
		else
			chmod 755 "$modpost.new" && mv "$modpost.new" "$modpost"
		fi
	fi
fi
if [ -n "$ref" ] && [ -f "$moddir/$ref" ] && [ ${#problems[@]} -eq 0 ]; then
	check=$(mktemp -d "$work/.modpost-check.XXXXXX")
	base=$(basename "$ref" .ko)
	cp "$moddir/$ref" "$check/$base.o"
	if (cd "$check" && echo "$base.o" | "$kdir/scripts/mod/modpost" -i "$kdir/Module.symvers" -T -) \
		>"$check/log" 2>&1; then
		made=$(sed -n 's/^MODULE_ALIAS("\(.*\)");$/\1/p' "$check/$base.mod.c" 2>/dev/null | sort -u)
		foreign_aliases=$(comm -23 <(echo "$made") <(modinfo -F alias "$moddir/$ref" | sort -u))
		if ! grep -q '^of:' <<<"$made" || [ -n "$foreign_aliases" ]; then
			problems+=("$kdir/scripts/mod/modpost on a copy of $ref gave the aliases" \
				"'${made//$'\n'/ }', not the module's own (of them: '$(modinfo -F alias "$moddir/$ref" | tr '\n' ' ')')")
		else
			echo "modpost: on a copy of $(basename "$ref"), the module's own aliases: ${made//$'\n'/ }"
		fi
	else
		problems+=("$kdir/scripts/mod/modpost failed on a copy of $ref: $(head -n 5 "$check/log")")
	fi
	rm -rf "$check"
fi
if [ ${#problems[@]} -gt 0 ]; then
	for p in "${problems[@]}"; do echo "fetch: $p" >&2; done
	exit 1
fi

{
	echo "# Written by scripts/kernel/fetch.sh $zt_name: the unpacked Debian kernel of the target."
	for v in kver kpkgver kdir image moddir dtbdir; do printf '%s=%q\n' "$v" "${!v}"; done
} >"$work/kernel.env"
cat "$work/kernel.env"
