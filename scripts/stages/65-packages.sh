#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0
# The Debian packages (debian/): the source package (3.0 (quilt): the orig tarball is made here
# from a copy of the tree without debian/) and the binaries zarnctl and zarn-dkms, built with
# dpkg-buildpackage from that copy with the fast tests at build time; lintian on the source and
# every binary (any tag fails); the packages' own autopkgtests (debian/tests) on this machine
# (autopkgtest's null testbed); the cross-built zarnctl of armhf, armel and mipsel (dpkg-buildpackage
# -a ARCH -Pcross,nocheck, with the cross build dependencies that apt-get build-dep -a installs):
# each binary's ELF machine and float ABI and a simulator run under qemu-user. Then it installs
# the packages and checks on the x86-64 Debian kernel that stages 60 and 70 use (its headers
# installed from the .deb cache of scripts/kernel/fetch.sh; it is not the running kernel, so every
# dkms call names it with -k):
#   - the kernel build's refusals: no firmware choice, both choices;
#   - installed without firmware images: configured, nothing built, and it says why;
#   - with sample firmware images in /lib/firmware/zarn (tools/zarn-fwtables' zarn_fw_samples):
#     the package's configuration builds and installs zarn_fe.ko for that kernel; dkms build and
#     dkms install again by hand; modinfo (name, description, vermagic, firmware_images naming
#     the sample files with their sums); the kernel's own hook (AUTOINSTALL) builds it again;
#   - without the images: dkms build fails, make.log says so plainly and names the installed
#     document, no module is left;
#   - dkms builds the module from the images the core carries, written out as files, and leaves
#     it in build-packages/dkms-ko/ for the real-kernel test (stage 70 loads it on x86-64);
#   - zarnctl --version, man zarnctl and the documents it names, the bash completion;
# then removes the packages (dkms removes the module) and the sample images. Runs as root (or
# through sudo) on an amd64 Debian 12 machine; refuses to touch a /lib/firmware/zarn it did not
# make.
#
# Environment: ZARN_PACKAGES_WORK  work directory (default build-packages in the tree)
#              ZARN_KERNEL_WORK    where scripts/kernel/fetch.sh unpacked the kernels (stage 60's)
#              ZARN_PACKAGES_CROSS the cross-built architectures (default "armhf armel mipsel")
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
	bash-completion kmod autopkgtest qemu-user g++-arm-linux-gnueabihf g++-arm-linux-gnueabi g++-mipsel-linux-gnu
work=${ZARN_PACKAGES_WORK:-$top/build-packages}
mkdir -p "$(dirname "$work")"
# Every apt call of this stage, autopkgtest's too, waits for dpkg's lock instead of failing at
# once when another program holds it (apt reads APT_CONFIG beside its own configuration).
apt_config=$(mktemp)
echo 'DPkg::Lock::Timeout "600";' >"$apt_config"
export APT_CONFIG=$apt_config
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version%-*}
read -r -a cross_archs <<<"${ZARN_PACKAGES_CROSS:-armhf armel mipsel}"
jobs=$(zarn_jobs)
failures=0
fail() {
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}
# copy_tree DIR: the tree as it is, without build directories (git's view when there is one).
copy_tree() {
	mkdir -p "$1"
	if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
		git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$1"
	else
		tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$1"
	fi
}
# run_lintian CHANGES LOG: every tag fails, the pedantic and experimental ones too (lintian warns
# that it runs as root).
run_lintian() {
	local rc=0 t0
	t0=$(date +%s)
	lintian --display-info --display-experimental --pedantic --fail-on error,warning,info,pedantic,experimental \
		"$1" >"$2" 2>&1 || rc=$?
	grep -v '^running with root privileges is not recommended!$' "$2" || true
	[ "$rc" -eq 0 ] || fail "lintian reported the tags above on $(basename "$1") (exit $rc)"
	echo "lintian $(basename "$1"): $([ "$rc" -eq 0 ] && echo clean || echo TAGS)"
	zarn_step_record "lintian $(basename "$1")" "$(($(date +%s) - t0))" "$rc"
}

# --- the source package and the native binaries, with the fast tests; lintian
start=$(date +%s)
rm -rf "$work"
src=$work/zarn-$upstream
copy_tree "$src"
tar -C "$work" --exclude="zarn-$upstream/debian" --sort=name --owner=0 --group=0 --numeric-owner \
	-cJf "$work/zarn_$upstream.orig.tar.xz" "zarn-$upstream"
dpkg-checkbuilddeps debian/control >/dev/null 2>&1 || $SUDO apt-get build-dep -y -qq ./ >/dev/null
if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc) >"$work/build.log" 2>&1; then
	tail -n 40 "$work/build.log"
	echo "FAIL: dpkg-buildpackage (log: $work/build.log)" >&2
	exit 1
fi
changes=$work/zarn_${version}_amd64.changes
dsc=$work/zarn_${version}.dsc
deb_ctl=$work/zarnctl_${version}_amd64.deb
deb_dkms=$work/zarn-dkms_${version}_all.deb
echo "built $(cd "$work" && ls zarn_*.dsc ./*.deb | tr '\n' ' ')in $(($(date +%s) - start)) s"
zarn_step_record "dpkg-buildpackage amd64" "$(($(date +%s) - start))" 0
# The build ran the fast tests (debian/rules: ctest -L fast), and they passed.
tests_line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$' "$work/build.log" || true)
grep -q -- '-L fast' "$work/build.log" && [[ $tests_line == "100% tests passed, 0 tests failed out of "* ]] ||
	fail "the package build did not run the fast tests, or they failed: '${tests_line:-no ctest summary}' (log: $work/build.log)"
echo "the build's fast tests: ${tests_line:-none}"
zarn_count tests.deb-amd64 "$(sed -n 's/.* out of \([0-9]*\)$/\1/p' <<<"$tests_line")"
run_lintian "$changes" "$work/lintian.log"

# --- cross-built packages: dpkg-buildpackage -a ARCH with the cross build dependencies, each
# zarnctl's ELF machine and float ABI, and a simulator run under qemu-user (with the target
# architecture's Debian libraries, which the build dependencies brought). The manual page of a
# cross build comes from the native zarnctl of the package build above (debian/rules:
# ZARN_NATIVE_ZARNCTL, the same sources and version), not from a native build of its own.
native_zarnctl=$src/debian/build/tools/zarnctl/zarnctl
for arch in "${cross_archs[@]}"; do
	start=$(date +%s)
	case "$arch" in
	armhf) qemu=(qemu-arm -cpu cortex-a7) machine=ARM abi="Version5 EABI, hard-float ABI" ;;
	armel) qemu=(qemu-arm -cpu arm1176) machine=ARM abi="Version5 EABI, soft-float ABI" ;;
	mipsel) qemu=(qemu-mipsel -cpu 24Kf) machine="MIPS R3000" abi="o32" ;;
	*) echo "FAIL: ZARN_PACKAGES_CROSS: no cross check for '$arch' (armhf, armel, mipsel)" >&2; exit 2 ;;
	esac
	bash scripts/debian-cross-deps.sh "$arch"
	cdir=$work/cross-$arch
	copy_tree "$cdir/zarn-$upstream"
	if ! (cd "$cdir/zarn-$upstream" && ZARN_NATIVE_ZARNCTL=$native_zarnctl DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
		dpkg-buildpackage -us -uc -b -a "$arch" -Pcross,nocheck) >"$cdir/build.log" 2>&1; then
		tail -n 30 "$cdir/build.log"
		fail "dpkg-buildpackage -a $arch (log: $cdir/build.log)"
		continue
	fi
	grep -q "manual page from $native_zarnctl" "$cdir/build.log" ||
		fail "dpkg-buildpackage -a $arch made the manual page from another zarnctl than $native_zarnctl"
	zarn_step_record "dpkg-buildpackage $arch" "$(($(date +%s) - start))" 0
	run_lintian "$cdir/zarn_${version}_$arch.changes" "$cdir/lintian.log"
	cdeb=$cdir/zarnctl_${version}_$arch.deb
	dpkg-deb -x "$cdeb" "$cdir/root"
	# What the package depends on, of its architecture, for the runs under qemu-user.
	cdeps=$(dpkg-deb -f "$cdeb" Depends | sed -E "s/([a-z0-9][a-z0-9+.-]*)( *(\(|,|\||$))/\1:$arch\2/g")
	[ -z "$cdeps" ] || $SUDO apt-get satisfy -y -qq --no-install-recommends "$cdeps" >"$cdir/depends.log" 2>&1 ||
		{ cat "$cdir/depends.log"; fail "$arch: apt-get satisfy '$cdeps'"; continue; }
	bin=$cdir/root/usr/bin/zarnctl
	header=$(readelf -h "$bin")
	attributes=$(readelf -A "$bin")
	elf_machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
	elf_flags=$(sed -n 's/^ *Flags: *//p' <<<"$header")
	vfp_args=$(sed -n 's/^ *Tag_ABI_VFP_args: *//p' <<<"$attributes")
	echo "$arch: zarnctl: $(sed -n 's/^ *Class: *//p' <<<"$header"), Machine: $elf_machine, Flags: $elf_flags${vfp_args:+, Tag_ABI_VFP_args: $vfp_args}"
	[ "$elf_machine" = "$machine" ] && [[ $elf_flags == *"$abi"* ]] ||
		fail "$arch: zarnctl is '$elf_machine' with flags '$elf_flags', expected '$machine' with '$abi'"
	case "$arch" in
	armhf) [ "$vfp_args" = "VFP registers" ] || fail "armhf: zarnctl passes floating-point arguments in '${vfp_args:-core registers}'" ;;
	armel) [ -z "$vfp_args" ] || fail "armel: zarnctl has Tag_ABI_VFP_args: $vfp_args (soft float passes none in VFP registers)" ;;
	esac
	out=$("${qemu[@]}" "$bin" --version 2>&1) || true
	[ "$out" = "zarnctl $upstream" ] || fail "$arch: ${qemu[*]} zarnctl --version: $out"
	run=$("${qemu[@]}" "$bin" run init 'tune dvbt2 474M' status 2>&1) || fail "$arch: zarnctl run under ${qemu[*]}: $run"
	grep -qx "LOCK = yes" <<<"$run" && grep -qx "FREQUENCY = 474000000" <<<"$run" ||
		fail "$arch: zarnctl run init 'tune dvbt2 474M' status under ${qemu[*]}: $run"
	echo "$arch: ${qemu[*]} zarnctl: $out; run init 'tune dvbt2 474M' status: $(grep -x 'STATE = .*' <<<"$run" | tail -n 1)" \
		"($(($(date +%s) - start)) s)"
done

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
out=$(make -C "$src/kernel" KDIR="$kdir" 2>&1) || rc=$?
[ $rc -ne 0 ] && grep -q "no firmware images given: set ZARN_FIRMWARE_DIR=DIR" <<<"$out" &&
	grep -q "ZARN_TEST_FIRMWARE=1 for a test module" <<<"$out" || fail "make without a firmware choice: $out"
rc=0
out=$(make -C "$src/kernel" KDIR="$kdir" ZARN_TEST_FIRMWARE=1 ZARN_FIRMWARE_DIR=/tmp 2>&1) || rc=$?
[ $rc -ne 0 ] && grep -q "ZARN_FIRMWARE_DIR and ZARN_TEST_FIRMWARE are both set" <<<"$out" ||
	fail "make with both firmware choices: $out"
[ -z "$(find "$src/kernel" -newer "$work/build.log" -type f)" ] || fail "a refused make wrote files"

# --- sample firmware images, and the cleanup that removes them and the packages whatever happens
# (the package build's own tree built the tool with its tests, from the same core)
samples=$src/debian/build/tools/zarn-fwtables/zarn_fw_samples
[ -x "$samples" ] || { echo "FAIL: the package build made no $samples" >&2; exit 1; }
headers_before=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' 'linux-headers-*' 2>/dev/null | awk '$2 == "installed" { print $1 }')
cleanup() {
	$SUDO apt-get purge -y -qq zarn-dkms zarnctl >/dev/null 2>&1 || true
	$SUDO rm -rf "$fwdir"
	# What the autopkgtest's dependencies added (linux-headers-amd64 and what it pulled in).
	local added
	added=$(comm -13 <(echo "$headers_before" | sort) <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' \
		'linux-headers-*' 2>/dev/null | awk '$2 == "installed" { print $1 }' | sort))
	# shellcheck disable=SC2086
	[ -z "$added" ] || $SUDO apt-get purge -y -qq $added >/dev/null 2>&1 || true
}
trap cleanup EXIT

# --- the packages' own tests (debian/tests), as installed packages on this machine: zarnctl on
# the simulator, and the dkms build against the installed headers with made-up images
start=$(date +%s)
rc=0
autopkgtest --output-dir "$work/autopkgtest" "$deb_ctl" "$deb_dkms" "$dsc" -- null >"$work/autopkgtest.log" 2>&1 || rc=$?
summary=$(cat "$work/autopkgtest/summary" 2>/dev/null || true)
echo "autopkgtest (exit $rc, $(($(date +%s) - start)) s):"
zarn_step_record autopkgtest "$(($(date +%s) - start))" $rc
zarn_count autopkgtest_passed "$(grep -cE '^[^ ]+ +PASS' <<<"$summary" || true)"
sed 's/^/  /' <<<"${summary:-no summary}"
if [ $rc -ne 0 ] || ! grep -qE '^zarnctl-simulator +PASS' <<<"$summary" || ! grep -qE '^dkms-build +PASS' <<<"$summary"; then
	tail -n 40 "$work/autopkgtest.log"
	fail "autopkgtest: not every test passed (log: $work/autopkgtest.log)"
fi
# The tests leave the packages installed (null testbed): the checks below start without them.
$SUDO apt-get purge -y -qq zarn-dkms zarnctl >/dev/null 2>&1 || true
[ ! -e "$fwdir" ] || fail "the autopkgtest left $fwdir behind"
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
[ "$(dkms status -m zarn -v "$upstream")" = "zarn/$upstream: added" ] || fail "dkms status without firmware images: $(dkms status -m zarn)"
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
dkms status -m zarn -v "$upstream" -k "$kver" | grep -q ": installed" ||
	fail "configuring zarn-dkms did not build the module for $kver: $(dkms status -m zarn)"
echo "installed the packages (without firmware images: nothing built; with them: the module for $kver) in $(($(date +%s) - start)) s"
zarn_step_record "install and dkms" "$(($(date +%s) - start))" 0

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
$SUDO dkms remove "zarn/$upstream" -k "$kver" >/dev/null
[ ! -e "$moddir/zarn_fe.ko" ] || fail "dkms remove left $moddir/zarn_fe.ko"
$SUDO dkms build "zarn/$upstream" -k "$kver" >"$work/dkms-build.log" 2>&1 || { cat "$work/dkms-build.log"; fail "dkms build"; }
$SUDO dkms install "zarn/$upstream" -k "$kver" >"$work/dkms-install.log" 2>&1 || { cat "$work/dkms-install.log"; fail "dkms install"; }
check_module "dkms build and install"
echo "dkms build and install: $(($(date +%s) - start)) s; $(modinfo -F vermagic "$moddir/zarn_fe.ko")"
zarn_step_record "dkms by hand" "$(($(date +%s) - start))" 0

# --- without the images: no module, and make.log says why
$SUDO dkms remove "zarn/$upstream" -k "$kver" >/dev/null
$SUDO rm -rf "$fwdir"
rc=0
$SUDO dkms build "zarn/$upstream" -k "$kver" >"$work/dkms-nofw.log" 2>&1 || rc=$?
makelog=/var/lib/dkms/zarn/$upstream/build/make.log
if [ $rc -eq 0 ]; then
	fail "dkms build without firmware images succeeded"
elif ! grep -q "zarn_fe.ko: no firmware images in $fwdir: put the chip makers' files tuner_A20_FW.bin, patch_A20.bin, patch_A30.bin and patch_B40.bin there" "$makelog"; then
	fail "make.log does not say that the firmware images are missing: $(cat "$makelog" "$work/dkms-nofw.log")"
fi
[ -z "$(find /var/lib/dkms/zarn/"$upstream" "$moddir" -name 'zarn_fe.ko*' 2>/dev/null)" ] ||
	fail "a module was left: $(find /var/lib/dkms/zarn/"$upstream" "$moddir" -name 'zarn_fe.ko*')"
dkms status -m zarn -v "$upstream" -k "$kver" | grep -q ": added" || fail "dkms status: $(dkms status -m zarn)"
# The document the message names is one the package installs.
dkms_doc=$(grep -o "there ([^)]*) and build again" "$makelog" | sed 's/^there (//; s/) and build again$//' | head -n 1)
dkms_files=$(dpkg-deb -c "$deb_dkms")
grep -q " \.${dkms_doc:-/no-document-named}\$" <<<"$dkms_files" ||
	fail "make.log names '${dkms_doc:-no document}', which zarn-dkms does not install"
echo "without firmware images: dkms build fails (exit $rc), make.log: $(grep -o 'zarn_fe.ko: no firmware images in [^:]*' "$makelog") ... ($dkms_doc)"

# --- a new kernel: the kernel's postinst hook builds and installs the module (AUTOINSTALL)
put_firmware
$SUDO /etc/kernel/postinst.d/dkms "$kver" >"$work/autoinstall.log" 2>&1 || { cat "$work/autoinstall.log"; fail "the kernel's dkms hook"; }
check_module "the kernel's dkms hook"

# --- the module for the real-kernel test: dkms builds it from the images the core carries (the
# placeholders, written out as vendor files), which the test's simulated chips expect; stage 70
# loads it on x86-64 instead of the tree's own build (scripts/qemu/run-target.sh)
$SUDO dkms remove "zarn/$upstream" -k "$kver" >/dev/null
$SUDO rm -rf "$fwdir"
put_firmware --core-images
rm -rf "$work/dkms-ko"
mkdir -p "$work/dkms-ko"
if $SUDO dkms build "zarn/$upstream" -k "$kver" >"$work/dkms-test.log" 2>&1 &&
	$SUDO dkms install "zarn/$upstream" -k "$kver" >>"$work/dkms-test.log" 2>&1; then
	cp "$moddir/zarn_fe.ko" "$work/dkms-ko/zarn_fe.ko"
	echo "$kver" >"$work/dkms-ko/kver"
	echo "for the real-kernel test: $work/dkms-ko/zarn_fe.ko, firmware_images $(modinfo -F firmware_images "$work/dkms-ko/zarn_fe.ko")"
else
	cat "$work/dkms-test.log"
	fail "dkms build from the core's own images"
fi

# --- zarnctl: version, manual page, completion
[ "$(zarnctl --version)" = "zarnctl $upstream" ] || fail "zarnctl --version: $(zarnctl --version)"
dpkg-deb -x "$deb_ctl" "$work/zarnctl-root"
page=$(LC_ALL=C MANPAGER=cat MANWIDTH=100 man -l "$work/zarnctl-root/usr/share/man/man1/zarnctl.1.gz" 2>&1)
# Every installed path the page names is in the package, as it is named (not compressed away).
named=$(grep -o '/usr/share/doc/[^ ,;()]*' <<<"$page" | sed 's/\.$//' | sort -u)
for path in $named; do
	[ -f "$work/zarnctl-root$path" ] || fail "the manual page names $path, which zarnctl does not install"
done
echo "the manual page names $(wc -w <<<"$named") installed documents: $(echo $named)"
grep -q "zarnctl - bring up, tune and read a DVB-T/T2/C receiver front end" <<<"$page" &&
	grep -q -- "--bus BUS" <<<"$page" && grep -q "^EXAMPLES" <<<"$page" && grep -q "zarn $upstream" <<<"$page" ||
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
[ ! -e "/usr/src/zarn-$upstream" ] || fail "/usr/src/zarn-$upstream is left after the purge"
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
