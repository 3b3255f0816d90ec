# Shared helpers of the build and test scripts.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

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

# Packages every host build needs.
ZARN_HOST_PACKAGES=(cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev
	libcli11-dev nlohmann-json3-dev libfmt-dev libtomlplusplus-dev binutils linux-libc-dev)

zarn_jobs() {
	nproc 2>/dev/null || echo 2
}
