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
# packages unpacked into the guest image; debootstrap, by which
# korvane-image create makes an image.
KORVANE_LIVE_PACKAGES=(systemd systemd-container util-linux procps init-system-helpers sysvinit-utils dpkg-dev debhelper
	apt dpkg tar debootstrap
	# The desktop case: a display server, the desktop's launch of a menu entry and
	# a look for the window that opens.
	xvfb libglib2.0-bin xdotool)
# The benchmark's peers for a guest program's start (bench/translator.sh).
KORVANE_BENCH_PEER_PACKAGES=(bubblewrap systemd-container util-linux)
# What the tests run beside the programs: the host menu's own checker, and
# systemd's rating of the unit's sandbox.
KORVANE_TEST_PACKAGES=(desktop-file-utils systemd)
# Debian packages whose launchers the converter's tests take as real input
# (21 launchers, icons and all); fetched as .deb files, never installed.
KORVANE_LAUNCHER_SAMPLE_PACKAGES=(htop mc xterm lxterminal xfce4-settings vim-common btop)
KORVANE_LAUNCHER_SAMPLES=.cache/launcher-debs

# Debian packages that ship a daemon's systemd service units (146 unit
# files, 30 of them templates), the corpus that tools/verify-corpus-units
# converts and rates; fetched as .deb files, never installed.
KORVANE_DAEMON_SAMPLE_PACKAGES=(acpid anacron apache2 apcupsd at autofs avahi-daemon bind9 chrony
	clamav-daemon clamav-freshclam collectd-core conntrackd coturn cron cups-daemon dnsmasq dovecot-core
	exim4-base fail2ban gpm haproxy hostapd incron irqbalance kea-dhcp4-server keepalived knot-resolver
	lighttpd lldpd mariadb-server mdadm memcached minidlna mosquitto munin-node nfs-kernel-server
	nginx-common nscd nsd ntpsec nut-client nut-server open-iscsi openbsd-inetd opendkim openntpd
	openssh-server openvpn pdns-recursor pdns-server postfix postgresql-common postgrey privoxy
	proftpd-core prometheus-node-exporter prosody radvd rasdaemon redis-server rpcbind rspamd rsyslog
	samba smartmontools snmpd spamd squid strongswan-starter stunnel4 sysstat tgt tor
	transmission-daemon unbound unscd uuid-runtime varnish vsftpd watchdog winbind wpasupplicant
	ypserv zabbix-agent)
KORVANE_DAEMON_SAMPLES=.cache/daemon-debs

# Fetches with apt-get download, into DIR (from the top of the repository),
# each of the PACKAGES that is not there yet.
korvane_fetch_debs() { # DIR PACKAGE...
	local dir=$1 missing=() p
	shift
	mkdir -p "$dir"
	for p in "$@"; do
		compgen -G "$dir/${p}_*.deb" >/dev/null || missing+=("$p")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	echo "fetching: ${missing[*]}" >&2
	(cd "$dir" && { apt-get download -qq "${missing[@]}" 2>/dev/null ||
		{ apt-get update -qq && apt-get download -qq "${missing[@]}"; }; })
}

korvane_fetch_launcher_samples() {
	korvane_fetch_debs "$KORVANE_LAUNCHER_SAMPLES" "${KORVANE_LAUNCHER_SAMPLE_PACKAGES[@]}"
}

korvane_fetch_daemon_samples() {
	korvane_fetch_debs "$KORVANE_DAEMON_SAMPLES" "${KORVANE_DAEMON_SAMPLE_PACKAGES[@]}"
}
