# Installs, with apt-get, the Debian packages that building and testing need
# and that this machine lacks. Sourced by the project's scripts.
korvane_need_packages() {
	local missing=() p
	for p in "$@"; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
			missing+=("$p")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	if [ "$(id -u)" -ne 0 ]; then
		echo "missing Debian packages: ${missing[*]} (install them as root)" >&2
		return 1
	fi
	echo "installing: ${missing[*]}" >&2
	apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

KORVANE_BUILD_PACKAGES=(g++ cmake make libgtest-dev libc6-dev util-linux)
KORVANE_CHECK_PACKAGES=(clang clang-tidy clang-format cppcheck binutils)
# The manual pages' rendering and the package's content listing.
KORVANE_DOC_PACKAGES=(man-db groff-base gzip dpkg)
# The live-host cases: systemd booted in a container (systemd-nspawn),
# entered with nsenter; Debian's service tools and LSB init functions,
# which the container and its guest take from this machine; Debian
# packages unpacked into the guest image.
KORVANE_LIVE_PACKAGES=(systemd systemd-container util-linux procps init-system-helpers sysvinit-utils
	apt dpkg tar)
