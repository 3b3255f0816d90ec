#!/usr/bin/env bash
# The kernel module: builds zarn_fe.ko (kernel/ with the C++ core of v4l/) against Debian's
# linux-headers-amd64 and fails on any compiler warning, on any symbol modpost cannot resolve, and
# unless the core object needs exactly i2c_transfer and msleep from the kernel.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

arch=$(dpkg --print-architecture)
if [ "$arch" != amd64 ]; then
	echo "FAIL: this check builds against linux-headers-amd64; this machine is $arch" >&2
	exit 1
fi
zarn_apt_install linux-headers-amd64 make gcc g++ binutils kmod

# The headers directory: the one the meta-package points at (linux-headers-<version>-amd64). The
# kernel release comes from that name, not from uname -r: the running kernel may be another one.
kdir=""
dep=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 | grep -o 'linux-headers-[^ ,]*-amd64' | head -n1 || true)
if [ -n "$dep" ] && [ -d "/usr/src/$dep" ]; then
	kdir="/usr/src/$dep"
else
	kdir=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V | tail -n1 || true)
fi
if [ -z "$kdir" ] || [ ! -f "$kdir/Makefile" ]; then
	echo "FAIL: no kernel headers directory /usr/src/linux-headers-*-amd64 after installing linux-headers-amd64" >&2
	exit 1
fi
krelease=${kdir#/usr/src/linux-headers-}
echo "kernel headers: $kdir (release $krelease)"

# Kbuild writes its outputs next to the sources of an external module, so build a copy.
build=$PWD/build-kernel
rm -rf "$build"
mkdir -p "$build"
cp -r kernel v4l "$build"/
rm -rf "$build/kernel/vi2c"
log="$build/build.log"
if ! make -C "$kdir" M="$build/kernel" KCFLAGS=-Werror modules >"$log" 2>&1; then
	cat "$log"
	echo "FAIL: the module did not build against $kdir" >&2
	exit 1
fi
cat "$log"

status=0
if grep -E 'modpost: .*(undefined|unresolved)|^(WARNING|ERROR): modpost' "$log"; then
	echo "FAIL: modpost reported the lines above" >&2
	status=1
fi
if grep -E ': warning: ' "$log"; then
	echo "FAIL: the build printed warnings" >&2
	status=1
fi

ko="$build/kernel/zarn_fe.ko"
vermagic=$(modinfo -F vermagic "$ko")
echo "zarn_fe.ko vermagic: $vermagic"
case "$vermagic" in
"$krelease "*) ;;
*)
	echo "FAIL: zarn_fe.ko was built for '$vermagic', not for $krelease" >&2
	status=1
	;;
esac

core="$build/kernel/zarn_core.o"
undefined=$(nm -u "$core" | awk '{print $NF}' | sort | tr '\n' ' ')
echo "undefined symbols of zarn_core.o: $undefined"
if [ "$undefined" != "i2c_transfer msleep " ]; then
	echo "FAIL: the core may need only i2c_transfer and msleep from the kernel" >&2
	status=1
fi
exit $status
