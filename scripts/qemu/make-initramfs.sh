#!/usr/bin/env bash
# Makes the guest's initramfs: busybox, the kernel's DVB core with what it depends on, the zarn
# modules, the bus server, the DVB tools with their shared libraries, the guest's init and its
# channel files.
#
# usage: make-initramfs.sh OUT.cpio.gz MODULES_DIR ZARN_KO_DIR SERVER QEMU_DIR
#   MODULES_DIR  /lib/modules/VERSION of the unpacked kernel image
#   ZARN_KO_DIR  directory with zarn_fe.ko, zarn_vi2c.ko and zarn_board.ko
#   SERVER       the static zarn-vi2c-server executable
#   QEMU_DIR     scripts/qemu (init and channel files)
set -euo pipefail

if [ $# -ne 5 ]; then
	echo "usage: $0 OUT.cpio.gz MODULES_DIR ZARN_KO_DIR SERVER QEMU_DIR" >&2
	exit 1
fi
out=$1 moddir=$2 kodir=$3 server=$4 qemudir=$5

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,etc/zarn,proc,sys,dev,tmp,run,lib/modules}

cp /bin/busybox "$root/bin/busybox"

# Kernel modules the zarn modules need, in an order where each comes after what it depends on.
# modinfo reads the dependencies from each module's own .modinfo section.
declare -A mod_path=() loaded=()
while IFS= read -r -d '' f; do
	name=$(basename "$f")
	name=${name%%.ko*}
	mod_path[${name//-/_}]=$f
done < <(find "$moddir/kernel" -name '*.ko*' -print0)

order=()
add_module() {
	local key=${1//-/_}
	[ -n "${loaded[$key]:-}" ] && return 0
	local f=${mod_path[$key]:-}
	if [ -z "$f" ]; then
		echo "make-initramfs: module $1 not found under $moddir/kernel" >&2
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
for m in zarn_fe zarn_vi2c zarn_board; do
	cp "$kodir/$m.ko" "$root/lib/modules/$m.ko"
	order+=("$m")
done
printf '%s\n' "${order[@]}" >"$root/lib/modules/load-order"

# The server is static; the DVB tools bring the shared libraries ldd lists, and the loader.
cp "$server" "$root/bin/zarn-vi2c-server"
for tool in dvb-fe-tool dvbv5-zap dvbv5-scan; do
	path=$(command -v "$tool")
	cp "$path" "$root/bin/$tool"
	ldd "$path" | awk '/=>/ && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' |
		while read -r lib; do
			mkdir -p "$root$(dirname "$lib")"
			cp -L "$lib" "$root$lib"
		done
done

# The tools convert the service names of the stream's tables to UTF-8 with iconv, which loads
# its converters from glibc's gconv directory (the library directory it was built for).
gconv=$(realpath "$(dirname "$(ldd "$(command -v dvbv5-scan)" | awk '$1 == "libc.so.6" { print $3 }')")/gconv")
if [ -d "$gconv" ]; then
	mkdir -p "$root$gconv"
	cp -a "$gconv/gconv-modules" "$root$gconv/"
	[ -d "$gconv/gconv-modules.d" ] && cp -a "$gconv/gconv-modules.d" "$root$gconv/"
	cp "$gconv/ISO8859-1.so" "$root$gconv/"
fi

cp "$qemudir/init" "$root/init"
chmod 755 "$root/init"
cp "$qemudir"/*.conf "$qemudir"/*.expect "$root/etc/zarn/"

(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$out"
echo "initramfs: $(du -k "$out" | cut -f1) KiB; modules in load order: ${order[*]}"
