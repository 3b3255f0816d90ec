#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# Makes the guest's initramfs: busybox, the kernel's DVB core with what it depends on, the zarn
# modules with i2c-dev, the project's guest programs (bus server, stream checker, zarnctl), the DVB
# tools with their shared libraries and loader, the guest's init and its channel files. Everything
# of user space but the project's programs comes from USERLAND, the
# target's unpacked Debian packages (scripts/qemu/userland.sh), so the same script serves every
# architecture.
#
# usage: make-initramfs.sh OUT.cpio.gz MODULES_DIR ZARN_KO_DIR USERLAND TOOLS_DIR QEMU_DIR
#   MODULES_DIR  /lib/modules/VERSION of the unpacked kernel image
#   ZARN_KO_DIR  directory with zarn_fe.ko, zarn_vi2c.ko and zarn_board.ko
#   USERLAND     the unpacked packages: bin/busybox (static), usr/bin/dvb-fe-tool, dvbv5-zap and
#                dvbv5-scan, and the libraries, loader and gconv converters they need, at their
#                places on the target
#   TOOLS_DIR    the target's static zarn-vi2c-server, zarn-ts-check and zarnctl
#   QEMU_DIR     scripts/qemu (init and channel files)
set -euo pipefail

if [ $# -ne 6 ]; then
	echo "usage: $0 OUT.cpio.gz MODULES_DIR ZARN_KO_DIR USERLAND TOOLS_DIR QEMU_DIR" >&2
	exit 1
fi
out=$1 moddir=$2 kodir=$3 ul=$4 tools=$5 qemudir=$6
for f in "$moddir/kernel" "$ul/bin/busybox" "$tools/zarn-vi2c-server" "$tools/zarn-ts-check" \
	"$tools/zarn-fe-check" "$tools/zarnctl" "$qemudir/init"; do
	if [ ! -e "$f" ]; then
		echo "make-initramfs: $f does not exist" >&2
		exit 1
	fi
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,etc/zarn,proc,sys,dev,tmp,run,lib/modules}

cp "$ul/bin/busybox" "$root/bin/busybox"

# Kernel modules the zarn modules need, in an order where each comes after what it depends on.
# modinfo reads the dependencies from each module's own .modinfo section (of any architecture).
declare -A mod_path=() loaded=()
while IFS= read -r -d '' f; do
	name=$(basename "$f")
	name=${name%%.ko*}
	mod_path[${name//-/_}]=$f
done < <(find "$moddir/kernel" -name '*.ko*' -print0)
# Modules built into the kernel (a flavour may have what another loads as a module).
declare -A builtin=()
if [ -f "$moddir/modules.builtin" ]; then
	while IFS= read -r f; do
		name=$(basename "$f" .ko)
		builtin[${name//-/_}]=1
	done <"$moddir/modules.builtin"
fi

order=()
add_module() {
	local key=${1//-/_}
	[ -n "${loaded[$key]:-}" ] && return 0
	local f=${mod_path[$key]:-}
	if [ -z "$f" ] && [ -n "${builtin[$key]:-}" ]; then
		loaded[$key]=1
		return 0
	fi
	if [ -z "$f" ]; then
		echo "make-initramfs: module $1 is neither under $moddir/kernel nor in its modules.builtin" >&2
		exit 1
	fi
	loaded[$key]=1
	local deps dep
	deps=$(modinfo -F depends "$f" | tr ',' ' ')
	for dep in $deps; do add_module "$dep"; done
	local dst="$root/lib/modules/$key.ko"
	case "$f" in
	*.ko.xz) xz -dc "$f" >"$dst" ;;
	*.ko.zst) zstd -qdc "$f" >"$dst" ;;
	*.ko.gz) gzip -dc "$f" >"$dst" ;;
	*) cp "$f" "$dst" ;;
	esac
	order+=("$key")
}
add_module dvb-core
# i2c-dev: /dev/i2c-N for zarnctl on the virtual bus.
add_module i2c-dev
# The buses before the frontend: the guest starts their servers before the frontend's I2C driver
# probes (init loads the modules up to zarn_fe, then the servers, then the rest).
for m in zarn_vi2c zarn_fe zarn_board; do
	cp "$kodir/$m.ko" "$root/lib/modules/$m.ko"
	order+=("$m")
done
printf '%s\n' "${order[@]}" >"$root/lib/modules/load-order"

# copy_in PATH: copies PATH (absolute, as on the target) from the userland into the initramfs. A
# symbolic link is copied as a link and what it points to is copied too, resolved inside the
# userland (never on the host); $resolved is then the userland path of the file itself.
copy_in() {
	local p=$1 t
	while [ -L "$ul$p" ]; do
		mkdir -p "$root$(dirname "$p")"
		cp -P "$ul$p" "$root$p"
		t=$(readlink "$ul$p")
		case "$t" in
		/*) p=$t ;;
		*) p=$(realpath -ms "$(dirname "$p")/$t") ;;
		esac
	done
	if [ ! -f "$ul$p" ]; then
		echo "make-initramfs: $p (needed by the guest's programs) is not in $ul" >&2
		exit 1
	fi
	mkdir -p "$root$(dirname "$p")"
	cp "$ul$p" "$root$p"
	resolved=$ul$p
}

# find_lib SONAME: the path on the target where the loader finds SONAME: the multiarch library
# directories first, as Debian's loader searches them (the initramfs has no ld.so.cache).
find_lib() {
	local d
	for d in "$ul"/lib/*-linux-gnu* "$ul"/usr/lib/*-linux-gnu* "$ul"/lib "$ul"/usr/lib; do
		if [ -e "$d/$1" ] || [ -L "$d/$1" ]; then
			echo "${d#"$ul"}/$1"
			return 0
		fi
	done
	return 1
}

# add_elf FILE: the loader (PT_INTERP) and every shared library FILE needs (ELF NEEDED entries,
# recursively), from the userland.
declare -A have_lib=()
add_elf() {
	local interp lib path
	interp=$(readelf -lW "$1" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
	if [ -n "$interp" ] && [ -z "${have_lib[$interp]:-}" ]; then
		have_lib[$interp]=1
		copy_in "$interp"
	fi
	for lib in $(readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
		[ -n "${have_lib[$lib]:-}" ] && continue
		have_lib[$lib]=1
		if ! path=$(find_lib "$lib"); then
			echo "make-initramfs: $1 needs $lib, which is in no library directory of $ul" >&2
			exit 1
		fi
		copy_in "$path"
		add_elf "$resolved"
	done
}

# The server is static; the DVB tools bring their shared libraries and the loader.
for tool in zarn-vi2c-server zarn-ts-check zarn-fe-check zarnctl; do
	cp "$tools/$tool" "$root/bin/$tool"
done
for tool in dvb-fe-tool dvbv5-zap dvbv5-scan femon; do
	if [ ! -f "$ul/usr/bin/$tool" ]; then
		echo "make-initramfs: $ul/usr/bin/$tool does not exist" >&2
		exit 1
	fi
	cp "$ul/usr/bin/$tool" "$root/bin/$tool"
	add_elf "$ul/usr/bin/$tool"
done

# The tools convert the service names of the stream's tables to UTF-8 with iconv, which loads
# its converters from glibc's gconv directory (in the C library's multiarch directory).
gconv_dirs=0
for gconv in "$ul"/usr/lib/*/gconv; do
	[ -f "$gconv/ISO8859-1.so" ] || continue
	gconv_dirs=$((gconv_dirs + 1))
	g=${gconv#"$ul"}
	mkdir -p "$root$g"
	cp -a "$gconv/gconv-modules" "$root$g/"
	[ -d "$gconv/gconv-modules.d" ] && cp -a "$gconv/gconv-modules.d" "$root$g/"
	copy_in "$g/ISO8859-1.so"
	add_elf "$resolved"
done
if [ $gconv_dirs -eq 0 ]; then
	echo "make-initramfs: no gconv/ISO8859-1.so under $ul/usr/lib/*/ (glibc's converters)" >&2
	exit 1
fi

cp "$qemudir/init" "$root/init"
chmod 755 "$root/init"
cp "$qemudir"/*.conf "$qemudir"/*.expect "$root/etc/zarn/"

(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$out"
echo "initramfs: $(du -k "$out" | cut -f1) KiB; modules in load order: ${order[*]}; libraries: ${!have_lib[*]}"
