#!/usr/bin/env bash
# The Debian packages (debian/): builds zarnctl and zarn-dkms with dpkg-buildpackage from a copy
# of the tree, runs lintian (any tag fails), installs them, and checks on the x86-64 Debian
# kernel that stages 60 and 70 use (its headers installed from the .deb cache of
# scripts/kernel/fetch.sh; it is not the running kernel, so every dkms call names it with -k):
#   - the kernel build's refusals: no firmware choice, both choices;
#   - with sample firmware images in /lib/firmware/zarn (tools/zarn-fwtables' zarn_fw_samples):
#     the package's installation builds and installs zarn_fe.ko for that kernel; dkms build and
#     dkms install again by hand; modinfo (name, description, vermagic, firmware_images naming
#     the sample files with their sums); the kernel's own hook (AUTOINSTALL) builds it again;
#   - without the images: dkms build fails, make.log says so plainly, no module is left;
#   - dkms builds the module from the images the core carries, written out as files, and leaves
#     it in build-packages/dkms-ko/ for the real-kernel test (stage 70 loads it on x86-64);
#   - zarnctl --version, man zarnctl, the bash completion;
# then removes the packages (dkms removes the module) and the sample images. Runs as root (or
# through sudo) on an amd64 Debian 12 machine; refuses to touch a /lib/firmware/zarn it did not
# make.
#
# Environment: ZARN_PACKAGES_WORK  work directory (default build-packages in the tree)
#              ZARN_KERNEL_WORK    where scripts/kernel/fetch.sh unpacked the kernels (stage 60's)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
top=$PWD
stage_start=$(date +%s)

if [ "$(dpkg --print-architecture)" != amd64 ]; then
	echo "FAIL: this check runs on an amd64 machine (the x86-64 kernel's headers); this one is $(dpkg --print-architecture)" >&2
	exit 1
fi
fwdir=/lib/firmware/zarn
if [ -e "$fwdir" ] && [ ! -e "$fwdir/.zarn-stage-65" ]; then
	echo "FAIL: $fwdir exists and was not made by this stage; it holds this machine's firmware images," \
		"which the stage will not touch: run it on a machine without them" >&2
	exit 1
fi
zarn_apt_install "${ZARN_HOST_PACKAGES[@]}" build-essential debhelper dh-dkms dkms lintian help2man man-db \
	bash-completion kmod
work=${ZARN_PACKAGES_WORK:-$top/build-packages}
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}

# --- build and lintian
start=$(date +%s)
rm -rf "$work"
mkdir -p "$work/src"
# The tree as it is, without build directories (git's view when there is one).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
	git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$work/src"
else
	tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$work/src"
fi
if ! (cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$(zarn_jobs) nocheck" dpkg-buildpackage -us -uc -b) \
	>"$work/build.log" 2>&1; then
	tail -n 40 "$work/build.log"
	echo "FAIL: dpkg-buildpackage (log: $work/build.log)" >&2
	exit 1
fi
changes=$work/zarn_${version}_amd64.changes
deb_ctl=$work/zarnctl_${version}_amd64.deb
deb_dkms=$work/zarn-dkms_${version}_all.deb
echo "built $(cd "$work" && ls ./*.deb | tr '\n' ' ')in $(($(date +%s) - start)) s"
# Every tag fails, the pedantic and experimental ones too (lintian warns that it runs as root).
lintian_status=0
lintian --display-info --display-experimental --pedantic --fail-on error,warning,info,pedantic,experimental \
	"$changes" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v '^running with root privileges is not recommended!$' "$work/lintian.log" || true
[ "$lintian_status" -eq 0 ] || fail "lintian reported the tags above (exit $lintian_status)"
echo "lintian: $([ "$lintian_status" -eq 0 ] && echo clean || echo TAGS)"

# --- the x86-64 kernel's headers, installed
. scripts/qemu/targets.sh
kwork=${ZARN_KERNEL_WORK:-$top/build-kernels}/x86-64
bash scripts/kernel/fetch.sh x86-64 "$kwork" >"$work/fetch.log" 2>&1 || { cat "$work/fetch.log"; exit 1; }
kver=$(. "$kwork/kernel.env" && echo "$kver")
kpkgver=$(. "$kwork/kernel.env" && echo "$kpkgver")
cache=${ZARN_CACHE_DIR:-/var/cache/zarn}/debs
headers_debs=("$cache/linux-headers-${kver}_${kpkgver//:/%3a}_amd64.deb"
	"$cache/linux-headers-${kver%-*}-common_${kpkgver//:/%3a}_all.deb")
headers_debs+=("$cache"/linux-kbuild-*_"${kpkgver//:/%3a}"_amd64.deb)
for d in "${headers_debs[@]}"; do [ -f "$d" ] || { echo "FAIL: $d is not in the cache" >&2; exit 1; }; done
if ! dpkg-query -W -f='${Status} ${Version}\n' "linux-headers-$kver" 2>/dev/null | grep -qx "install ok installed $kpkgver"; then
	echo "installing the headers of $kver"
	$SUDO apt-get install -y -qq --no-install-recommends "${headers_debs[@]}" >"$work/headers.log" 2>&1 ||
		{ cat "$work/headers.log"; exit 1; }
fi
kdir=/usr/src/linux-headers-$kver
moddir=/lib/modules/$kver/updates/dkms

# --- the kernel build's refusals (before anything is built)
rc=0
out=$(make -C "$work/src/kernel" KDIR="$kdir" 2>&1) || rc=$?
[ $rc -ne 0 ] && grep -q "no firmware images given: set ZARN_FIRMWARE_DIR=DIR" <<<"$out" &&
	grep -q "ZARN_TEST_FIRMWARE=1 for a test module" <<<"$out" || fail "make without a firmware choice: $out"
rc=0
out=$(make -C "$work/src/kernel" KDIR="$kdir" ZARN_TEST_FIRMWARE=1 ZARN_FIRMWARE_DIR=/tmp 2>&1) || rc=$?
[ $rc -ne 0 ] && grep -q "ZARN_FIRMWARE_DIR and ZARN_TEST_FIRMWARE are both set" <<<"$out" ||
	fail "make with both firmware choices: $out"
[ -z "$(find "$work/src/kernel" -newer "$work/build.log" -type f)" ] || fail "a refused make wrote files"

# --- sample firmware images, and the cleanup that removes them and the packages whatever happens
samples=build/gcc/tools/zarn-fwtables/zarn_fw_samples
if [ ! -x "$samples" ]; then
	cmake --preset gcc >/dev/null
	cmake --build --preset gcc --target zarn_fw_samples >/dev/null
fi
cleanup() {
	$SUDO apt-get purge -y -qq zarn-dkms zarnctl >/dev/null 2>&1 || true
	$SUDO rm -rf "$fwdir"
}
trap cleanup EXIT
# put_firmware [--core-images]: the sample images, or the images the core carries.
put_firmware() {
	$SUDO mkdir -p "$fwdir"
	$SUDO touch "$fwdir/.zarn-stage-65"
	tmp=$(mktemp -d)
	"$samples" "$@" "$tmp"
	$SUDO cp "$tmp"/*.bin "$fwdir/"
	rm -rf "$tmp"
}
# --- install without the images: the package is configured, builds nothing and says why; the
# kernels' dkms hook leaves the module out instead of failing the kernel's installation
start=$(date +%s)
rc=0
$SUDO apt-get install -y -qq --no-install-recommends "$deb_ctl" "$deb_dkms" >"$work/install-nofw.log" 2>&1 || rc=$?
[ $rc -eq 0 ] || fail "installing without firmware images failed (exit $rc): $(tail -n 5 "$work/install-nofw.log")"
grep -q "zarn-dkms: zarn_fe.ko was not built: $fwdir lacks the chip makers' firmware" "$work/install-nofw.log" ||
	fail "installing without firmware images did not say why no module was built: $(cat "$work/install-nofw.log")"
[ "$(dkms status -m zarn -v "$version")" = "zarn/$version: added" ] || fail "dkms status without firmware images: $(dkms status -m zarn)"
rc=0
$SUDO /etc/kernel/postinst.d/dkms "$kver" >"$work/hook-nofw.log" 2>&1 || rc=$?
[ $rc -eq 0 ] || fail "the kernel's dkms hook fails without firmware images (exit $rc): a kernel's installation would fail"
[ ! -e "$moddir/zarn_fe.ko" ] || fail "a module was installed without firmware images"

# --- then the images: the package's configuration builds and installs the module for the kernel
put_firmware
expected_images=$(for f in tuner_A20_FW.bin patch_A20.bin patch_A30.bin patch_B40.bin; do
	printf '%s %s bytes sha256:%s\n' "$f" "$(stat -c %s "$fwdir/$f")" "$(sha256sum <"$fwdir/$f" | cut -c1-12)"
done | paste -sd, | sed 's/,/, /g')
$SUDO dpkg-reconfigure zarn-dkms >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
dkms status -m zarn -v "$version" -k "$kver" | grep -q ": installed" ||
	fail "configuring zarn-dkms did not build the module for $kver: $(dkms status -m zarn)"
echo "installed the packages (without firmware images: nothing built; with them: the module for $kver) in $(($(date +%s) - start)) s"

# check_module: the installed module is ours, for kver, with the sample images.
check_module() {
	local ko=$moddir/zarn_fe.ko
	[ -f "$ko" ] || { fail "$1: no $ko"; return; }
	[ "$(modinfo -F name "$ko")" = zarn_fe ] || fail "$1: modinfo name: $(modinfo -F name "$ko")"
	[ "$(modinfo -F description "$ko")" = "zarn DVB-T/T2/C demodulator and tuner frontend" ] ||
		fail "$1: modinfo description: $(modinfo -F description "$ko")"
	case "$(modinfo -F vermagic "$ko")" in "$kver "*) ;; *) fail "$1: vermagic $(modinfo -F vermagic "$ko")" ;; esac
	[ "$(modinfo -F firmware_images "$ko")" = "$expected_images" ] ||
		fail "$1: firmware_images '$(modinfo -F firmware_images "$ko")', expected '$expected_images'"
	[ "$(modinfo -k "$kver" -F filename zarn_fe)" = "$ko" ] || fail "$1: modinfo -k $kver does not find $ko"
}
check_module "package installation"

# --- dkms build and install by hand
start=$(date +%s)
$SUDO dkms remove "zarn/$version" -k "$kver" >/dev/null
[ ! -e "$moddir/zarn_fe.ko" ] || fail "dkms remove left $moddir/zarn_fe.ko"
$SUDO dkms build "zarn/$version" -k "$kver" >"$work/dkms-build.log" 2>&1 || { cat "$work/dkms-build.log"; fail "dkms build"; }
$SUDO dkms install "zarn/$version" -k "$kver" >"$work/dkms-install.log" 2>&1 || { cat "$work/dkms-install.log"; fail "dkms install"; }
check_module "dkms build and install"
echo "dkms build and install: $(($(date +%s) - start)) s; $(modinfo -F vermagic "$moddir/zarn_fe.ko")"

# --- without the images: no module, and make.log says why
$SUDO dkms remove "zarn/$version" -k "$kver" >/dev/null
$SUDO rm -rf "$fwdir"
rc=0
$SUDO dkms build "zarn/$version" -k "$kver" >"$work/dkms-nofw.log" 2>&1 || rc=$?
makelog=/var/lib/dkms/zarn/$version/build/make.log
if [ $rc -eq 0 ]; then
	fail "dkms build without firmware images succeeded"
elif ! grep -q "zarn_fe.ko: no firmware images in $fwdir: put the chip makers' files tuner_A20_FW.bin, patch_A20.bin, patch_A30.bin and patch_B40.bin there" "$makelog"; then
	fail "make.log does not say that the firmware images are missing: $(cat "$makelog" "$work/dkms-nofw.log")"
fi
[ -z "$(find /var/lib/dkms/zarn/"$version" "$moddir" -name 'zarn_fe.ko*' 2>/dev/null)" ] ||
	fail "a module was left: $(find /var/lib/dkms/zarn/"$version" "$moddir" -name 'zarn_fe.ko*')"
dkms status -m zarn -v "$version" -k "$kver" | grep -q ": added" || fail "dkms status: $(dkms status -m zarn)"
echo "without firmware images: dkms build fails (exit $rc), make.log: $(grep -o 'zarn_fe.ko: no firmware images in [^:]*' "$makelog")"

# --- a new kernel: the kernel's postinst hook builds and installs the module (AUTOINSTALL)
put_firmware
$SUDO /etc/kernel/postinst.d/dkms "$kver" >"$work/autoinstall.log" 2>&1 || { cat "$work/autoinstall.log"; fail "the kernel's dkms hook"; }
check_module "the kernel's dkms hook"

# --- the module for the real-kernel test: dkms builds it from the images the core carries (the
# placeholders, written out as vendor files), which the test's simulated chips expect; stage 70
# loads it on x86-64 instead of the tree's own build (scripts/qemu/run-target.sh)
$SUDO dkms remove "zarn/$version" -k "$kver" >/dev/null
$SUDO rm -rf "$fwdir"
put_firmware --core-images
rm -rf "$work/dkms-ko"
mkdir -p "$work/dkms-ko"
if $SUDO dkms build "zarn/$version" -k "$kver" >"$work/dkms-test.log" 2>&1 &&
	$SUDO dkms install "zarn/$version" -k "$kver" >>"$work/dkms-test.log" 2>&1; then
	cp "$moddir/zarn_fe.ko" "$work/dkms-ko/zarn_fe.ko"
	echo "$kver" >"$work/dkms-ko/kver"
	echo "for the real-kernel test: $work/dkms-ko/zarn_fe.ko, firmware_images $(modinfo -F firmware_images "$work/dkms-ko/zarn_fe.ko")"
else
	cat "$work/dkms-test.log"
	fail "dkms build from the core's own images"
fi

# --- zarnctl: version, manual page, completion
[ "$(zarnctl --version)" = "zarnctl ${version%%-*}" ] || fail "zarnctl --version: $(zarnctl --version)"
dpkg-deb -x "$deb_ctl" "$work/zarnctl-root"
page=$(MANPAGER=cat MANWIDTH=100 man -l "$work/zarnctl-root/usr/share/man/man1/zarnctl.1.gz" 2>&1)
grep -q "zarnctl - bring up, tune and read a DVB-T/T2/C receiver front end" <<<"$page" &&
	grep -q -- "--bus BUS" <<<"$page" && grep -q "^EXAMPLES" <<<"$page" && grep -q "zarn $version" <<<"$page" ||
	fail "the manual page: $page"
if [ -e /usr/share/man/man1/zarnctl.1.gz ]; then
	MANPAGER=cat man zarnctl 2>&1 | grep -q "^NAME" || fail "man zarnctl does not find the page"
else
	echo "note: dpkg left out /usr/share/man on this machine (path-exclude); the page was checked from the .deb"
fi
completion=$(bash -c '
	. /usr/share/bash-completion/bash_completion
	. /usr/share/bash-completion/completions/zarnctl
	comp() {
		read -ra COMP_WORDS <<<"$1"
		[[ $1 == *" " ]] && COMP_WORDS+=("")
		COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$1 COMP_POINT=${#1} COMPREPLY=()
		_zarnctl zarnctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
		echo "$1|${COMPREPLY[*]}"
	}
	comp "zarnctl t"; comp "zarnctl --c"; comp "zarnctl tune d"; comp "zarnctl tune dvbt2 474"
	comp "zarnctl tune dvbc 346M 6.9"; comp "zarnctl monitor interval=5"' 2>&1)
expected_completion='zarnctl t|tune
zarnctl --c|--color
zarnctl tune d|dvbt dvbt2 dvbc
zarnctl tune dvbt2 474|474MHz 474kHz 474GHz 474M 474k
zarnctl tune dvbc 346M 6.9|6.9Msym/s 6.9ksym/s 6.9M 6.9k
zarnctl monitor interval=5|5ms 5s 5min 5h'
[ "$completion" = "$expected_completion" ] || fail "bash completion:$(printf '\n')$(diff <(echo "$expected_completion") <(echo "$completion"))"

# --- removal: dkms removes the module with the package
$SUDO apt-get purge -y -qq zarn-dkms zarnctl >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge"; }
[ ! -e /var/lib/dkms/zarn ] || fail "/var/lib/dkms/zarn is left after the purge"
[ ! -e "/usr/src/zarn-$version" ] || fail "/usr/src/zarn-$version is left after the purge"
[ ! -e "$moddir/zarn_fe.ko" ] || fail "$moddir/zarn_fe.ko is left after the purge"
[ ! -e /usr/bin/zarnctl ] || fail "/usr/bin/zarnctl is left after the purge"
cleanup
trap - EXIT

echo "stage time: $(($(date +%s) - stage_start)) s"
if [ $failures -ne 0 ]; then
	echo "FAIL: $failures checks of the packages failed" >&2
	exit 1
fi
echo "packages: built, lintian clean, installed, the module built by dkms with and refused without firmware, removed"
