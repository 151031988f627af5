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
	apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

KORVANE_BUILD_PACKAGES=(g++ cmake make libgtest-dev libc6-dev util-linux)
KORVANE_CHECK_PACKAGES=(clang clang-tidy clang-format cppcheck binutils systemd)
# The manual pages' rendering and the package's content listing.
KORVANE_DOC_PACKAGES=(man-db groff-base gzip dpkg)
# The Debian package's build and its checks.
KORVANE_PACKAGE_PACKAGES=(dpkg-dev debhelper lintian git tar)
# The foreign-architecture guest of the tests (tools/make-foreign-guest) and
# the translator that runs it: debootstrap, and QEMU user mode with its
# binfmt.d rules.
KORVANE_FOREIGN_GUEST_PACKAGES=(debootstrap qemu-user-static)
# The live-host cases: systemd booted in a container (systemd-nspawn),
# entered with nsenter; Debian's service tools and LSB init functions,
# which the container and its guest take from this machine; Debian
# packages unpacked into the guest image.
KORVANE_LIVE_PACKAGES=(systemd systemd-container util-linux procps init-system-helpers sysvinit-utils dpkg-dev debhelper
	apt dpkg tar)
# What the tests run beside the programs: the host menu's own checker, and
# systemd's rating of the unit's sandbox.
KORVANE_TEST_PACKAGES=(desktop-file-utils systemd)
# Debian packages whose launchers the converter's tests take as real input
# (21 launchers, icons and all); fetched as .deb files, never installed.
KORVANE_LAUNCHER_SAMPLE_PACKAGES=(htop mc xterm lxterminal xfce4-settings vim-common btop)
KORVANE_LAUNCHER_SAMPLES=.cache/launcher-debs

# Fetches the launcher sample packages into KORVANE_LAUNCHER_SAMPLES (from
# the top of the repository) where they are not there yet.
korvane_fetch_launcher_samples() {
	local dir=$KORVANE_LAUNCHER_SAMPLES missing=() p
	mkdir -p "$dir"
	for p in "${KORVANE_LAUNCHER_SAMPLE_PACKAGES[@]}"; do
		compgen -G "$dir/${p}_*.deb" >/dev/null || missing+=("$p")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	echo "fetching: ${missing[*]}" >&2
	(cd "$dir" && { apt-get download -qq "${missing[@]}" 2>/dev/null ||
		{ apt-get update -qq && apt-get download -qq "${missing[@]}"; }; })
}
