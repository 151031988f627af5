# The live-host harness: a real systemd booted as PID 1 in a container on
# this machine, with the product installed in its root and a guest image at
# /opt/korvane/images/debian-8. Sourced by testing/live-host/run, which
# runs each case in a private mount namespace of its own; a case script
# (cases/NAME.sh) is sourced after the root, the product and the guest are
# in place, and boots the container itself once it has added what it needs.
#
# Before a case, the runner calls live_setup SCRATCH (the tmpfs, /run and
# the cgroups), live_root_make, live_product_install BUILD, live_guest_make
# (or live_guest_from ROOT for a prebuilt guest), live_wrapper_install
# PROGRAM and live_frontends_install (the front ends, converters, cleaners
# and guest-exec, and the route's links in the guest's /usr/local/sbin, by
# the installed product's korvane-image, and the
# route's socket unit enabled, as an administrator would). The guest's
# /proc and /dev are the container's once booted.
#
# What a case may use:
#
#   LIVE_ROOT        the container's root, as this script sees it
#   LIVE_IMAGE       /opt/korvane/images/debian-8, the image inside the container
#   LIVE_GUEST       $LIVE_ROOT$LIVE_IMAGE: the guest image as this script sees it
#   LIVE_FE          $LIVE_IMAGE/.korvane/upstart-integration, inside the container
#   LIVE_MARKER      the wrap marker of the image
#   LIVE_BUILD       the build folder the product was installed from
#
#   live_guest_add_debs PKG...   before boot: unpacks the Debian packages
#                                (no maintainer scripts) into a guest made
#                                from this machine; a prebuilt guest must
#                                have them installed already
#   live_guest_add_cron          before boot: Debian's cron in the guest as
#                                its package leaves it, none on the host
#   set_delegation Y|N           the host's switch, by korvane-image
#   live_boot                    boots the container and waits until its
#                                systemd is running (or degraded)
#   live_run CMD...              runs CMD inside the running container, as
#                                root, with a clean environment; its status
#   live_stop                    stops the container (the runner also does
#                                it on every exit)
#
# and what testing/guest-root.sh gives both harnesses: guest_tool,
# guest_tool_as and guest_shell (a guest program's calls, through the
# wrapper, inside the running container; output in $out, status in $rc),
# wait_for, check (its failures counted in checks_failed) and say.
#
# The container: systemd-nspawn --boot --register=no --keep-unit
# --private-network on an overlay of this machine's own Debian system (its
# /usr, /etc and /var as lower layers, every upper layer on a tmpfs), with
# the services the machine would start disabled. It runs in the private
# mount namespace of its case, with a tmpfs over /run (nspawn keeps its
# state there), inside cgroups of its own that are removed when the case
# ends. Nothing of the machine's /etc, /opt, /usr, /var or /run changes.

live_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$live_repo/testing/guest-root.sh"
. "$live_repo/tools/deps.sh"
# shellcheck disable=SC2034 # the names a case uses
LIVE_IMAGE=$GUEST_IMAGE LIVE_FE=$GUEST_FE LIVE_MARKER=$GUEST_MARKER
live_scratch=
live_nspawn=
live_pid1=
live_guest_prebuilt=
live_cgroups=()
# Until the container boots, the host side is its root, changed to.
in_host=()

# --- reporting ----------------------------------------------------------

# Seconds since a time of date +%s%N, to a tenth.
live_seconds_since() { awk -v a="$1" -v b="$(date +%s%N)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }'; }

# Ends the case at once: something it needs could not be set up.
live_die() {
	printf '  ERROR %s  (%s:%s)\n' "$*" "${BASH_SOURCE[1]#"$live_repo/"}" "${BASH_LINENO[0]}"
	checks_failed=$((checks_failed + 1))
	exit 1
}

# --- the namespace, the scratch tmpfs and the cgroups -------------------

# Called by the runner inside the case's fresh mount namespace.
live_setup() {
	live_scratch=$1
	mount -t tmpfs -o mode=0755 korvane-live "$live_scratch" || live_die "cannot mount a tmpfs on $live_scratch"
	mount -t tmpfs -o mode=0755 korvane-live-run /run || live_die "cannot mount a tmpfs on /run"
	mkdir -p "$live_scratch/log"
	LIVE_ROOT=$live_scratch/root
	LIVE_GUEST=$LIVE_ROOT$LIVE_IMAGE
	# Before the container boots, its root is entered as a container enters
	# it: the translator that korvane-image runs makes the guest's user
	# namespace, which the kernel gives no chrooted process.
	in_host=(live_pivot_enter)
	out=$live_scratch/out
	trap live_cleanup EXIT
	trap 'exit 130' INT
	trap 'exit 143' TERM
	live_enter_cgroups
}

# A cgroup of its own in each hierarchy that systemd uses (the unified one,
# and the named systemd one of a hybrid layout), below the one this process
# is in, so that nspawn's supervisor and payload cgroups go inside it and
# can all be removed afterwards.
live_enter_cgroups() {
	local line hier own base dir
	while IFS= read -r line; do
		hier=${line%%:*}
		line=${line#*:}
		own=${line#*:}
		line=${line%%:*}
		case $hier:$line in
		0:) base=$(live_cgroup_mount cgroup2 '') ;;
		*:name=systemd) base=$(live_cgroup_mount cgroup name=systemd) ;;
		*) continue ;;
		esac
		[ -n "$base" ] || continue
		dir=$base${own%/}/korvane-live-$$
		if ! mkdir "$dir" || ! echo $$ >"$dir/cgroup.procs"; then
			live_die "cannot make and enter the cgroup $dir"
		fi
		live_cgroups+=("$dir")
	done </proc/self/cgroup
	[ ${#live_cgroups[@]} -gt 0 ] || live_die "no cgroup hierarchy of systemd's is mounted"
}

# Where a cgroup hierarchy is mounted: TYPE, and an option it must carry.
live_cgroup_mount() {
	awk -v type="$1" -v opt="$2" '$3 == type && (opt == "" || index("," $4 ",", "," opt ",")) { print $2; exit }' /proc/self/mounts
}

# Removes the cgroups, deepest first, once this process has left them. A
# process still in one (the container did not end) is killed first.
live_leave_cgroups() {
	local dir sub pid
	for dir in "${live_cgroups[@]}"; do
		[ -d "$dir" ] || continue
		echo $$ >"$(dirname "$dir")/cgroup.procs" 2>/dev/null
		while IFS= read -r sub; do
			while read -r pid; do
				[ "$pid" != $$ ] && kill -KILL "$pid" 2>/dev/null
			done <"$sub/cgroup.procs"
			wait_for 5 rmdir "$sub" 2>/dev/null || echo "live-host: cannot remove the cgroup $sub" >&2
		done < <(find "$dir" -depth -type d)
	done
	live_cgroups=()
}

live_cleanup() {
	local status=$?
	if [ "$checks_failed" -ne 0 ] && live_nspawn_alive && [ -n "$live_pid1" ]; then
		echo "  --- the container's journal (last lines)"
		live_run journalctl -q -n 40 --no-pager 2>&1 | quote
	fi
	live_stop
	live_leave_cgroups
	[ "$checks_failed" -eq 0 ] || status=1
	exit "$status"
}

# --- the container's root -----------------------------------------------

# An overlay of this machine's directory /NAME at ROOT/NAME.
live_overlay() {
	local layers
	layers=$(mktemp -d "$live_scratch/layer.XXXXXX") && roots_overlay "$1" "$2" "$layers"
}

live_root_make() {
	local R=$LIVE_ROOT d
	[ -x /lib/systemd/systemd ] || live_die "this machine has no systemd (/lib/systemd/systemd)"
	mkdir -p "$R"
	for d in usr etc var; do
		live_overlay "/$d" "$R/$d" || live_die "cannot lay the overlay of /$d"
	done
	roots_usr_links "$R"
	for d in opt root home tmp srv mnt media proc sys dev run boot; do
		mkdir -p "$R/$d"
	done
	chmod 1777 "$R/tmp"
	# The services this machine would start: none of them in the container.
	find "$R/etc/systemd/system" -mindepth 2 -path '*.wants/*' -delete
	# A container's policy-rc.d that denies every action: the container's
	# invoke-rc.d must decide as on a plain Debian system.
	rm -f "$R/usr/sbin/policy-rc.d"
	echo korvane-live >"$R/etc/hostname"
}

live_product_install() {
	LIVE_BUILD=$1
	product_install "$LIVE_ROOT" "$LIVE_BUILD" /usr "$live_scratch/log/install" 2>&1 ||
		live_die "cmake --install $LIVE_BUILD failed"
}

# --- the guest image ----------------------------------------------------

live_guest_make() {
	local layers
	layers=$(mktemp -d "$live_scratch/layer.XXXXXX") && guest_make "$LIVE_GUEST" "$layers" "$LIVE_BUILD/bin/idmap-bind" ||
		live_die "cannot make the guest image"
}

# A prebuilt guest root, seen through an overlay so that it stays as it is.
live_guest_from() {
	[ -d "$1" ] || live_die "$1: no guest root there"
	live_guest_prebuilt=$1
	live_overlay "$1" "$LIVE_GUEST" || live_die "cannot lay the overlay of the guest root $1"
}

live_wrapper_install() {
	[ -x "$1" ] || live_die "$1: no wrapper program there"
	install -D -m 0755 "$1" "$LIVE_ROOT/opt/korvane/bin/hxr_wrapper"
}

# The front ends, the converters and cleaners and guest-exec, and the
# route, from the product installed in the container's root; the route's
# socket starts with the container. With --setuid, the front ends are made
# set-user-ID root as the installer's --setuid makes them: the installer's
# own check of the way from / sees this script's scratch /tmp above the
# container's root, which the container's processes never see.
live_frontends_install() {
	# The installed administrator's command, in the container's root before
	# it boots (so it only names the socket to enable, which is done below).
	image_install "$live_scratch/log/frontends" ${1:+"$1"} 2>&1 ||
		live_die "cannot install the front ends into the guest image"
	systemctl --root="$LIVE_ROOT" --quiet enable svcbridge-routed@debian-8.socket \
		>>"$live_scratch/log/frontends" 2>&1 || {
		cat "$live_scratch/log/frontends"
		live_die "cannot enable the route's socket"
	}
}

# The arm64 guest in place of the image the runner prepared, with the
# translator as the wrapper, linked by the image installer as an
# administrator would. The guest is the one tools/make-foreign-guest built
# for this run (KORVANE_FOREIGN_GUEST, set by tools/run-tests), else one
# it builds into the build folder. OPTION: --setuid, for the front ends.
live_guest_foreign() {
	local foreign=${KORVANE_FOREIGN_GUEST:-$LIVE_BUILD/foreign-guest}
	if [ ! -e "$foreign/.korvane-foreign-guest" ]; then
		say "building the arm64 guest into $foreign (a few minutes)"
		"$live_repo/tools/make-foreign-guest" --translator "$LIVE_BUILD/bin/qemu-translator" \
			--korvane-image "$LIVE_BUILD/bin/korvane-image" "$foreign" \
			>"$live_scratch/log/foreign-guest" 2>&1 || {
			tail -n 20 "$live_scratch/log/foreign-guest"
			live_die "cannot build the arm64 guest"
		}
	fi
	live_overlay "$foreign" "$LIVE_GUEST" || live_die "cannot lay the arm64 guest over the image"
	live_frontends_install "$@"
	rm -f "$LIVE_ROOT/opt/korvane/bin/hxr_wrapper"
	"$live_repo/tools/install-guest-frontends" --translator --from "$LIVE_ROOT/usr/libexec/korvane" \
		"$LIVE_GUEST" >"$live_scratch/log/translator" 2>&1 ||
		{ cat "$live_scratch/log/translator" && live_die "cannot link the translator as the wrapper"; }
}

# Runs CMD... in the container's root before it boots, entered by
# pivot_root in a mount namespace of its own rather than by chroot, with
# this machine's /proc and /dev and a /run of its own (where the
# translator keeps the guest's user namespace for the command's calls):
# the kernel gives no user namespace to a chrooted process.
live_pivot_enter() {
	unshare --mount --propagation private sh -c '
		mount --rbind "$0" "$0" && mount -t proc proc "$0/proc" &&
			mount --rbind /dev "$0/dev" && mount -t tmpfs -o mode=0755 run "$0/run" &&
			cd "$0" && pivot_root . mnt &&
			umount -l /mnt && exec "$@"' "$LIVE_ROOT" "$@"
}

live_deb_cache() { echo "${KORVANE_LIVE_DEBS:-$LIVE_BUILD/live-host-debs}"; }

# Fetches PKG's .deb into the cache (apt-get download, once) and names it;
# one that the launcher samples hold already is taken from there.
live_deb_fetch() {
	local pkg=$1 cache deb
	cache=$(live_deb_cache)
	mkdir -p "$cache"
	deb=$(find "$cache" "$live_repo/$KORVANE_LAUNCHER_SAMPLES" -maxdepth 1 -name "${pkg}_*.deb" 2>/dev/null | head -n 1)
	if [ -z "$deb" ]; then
		(cd "$cache" && { apt-get download -q "$pkg" || { apt-get update -qq && apt-get download -q "$pkg"; }; }) \
			>"$live_scratch/log/download-$pkg" 2>&1 || {
			cat "$live_scratch/log/download-$pkg"
			return 1
		}
		deb=$(find "$cache" -maxdepth 1 -name "${pkg}_*.deb" | head -n 1)
	fi
	[ -n "$deb" ] && echo "$deb"
}

# A guest made from this machine's userland gets each package unpacked,
# its /etc files included (the machine's /etc is not the guest's); what the
# package needs beyond this machine's own libraries must be named too. A
# prebuilt guest must have been built with them (debootstrap
# --include=PKG,...), of its own architecture and with their dependencies.
live_guest_add_debs() {
	local pkg deb
	for pkg in "$@"; do
		if [ -n "$live_guest_prebuilt" ]; then
			compgen -G "$LIVE_GUEST/var/lib/dpkg/info/$pkg.list" >/dev/null ||
				compgen -G "$LIVE_GUEST/var/lib/dpkg/info/$pkg:*.list" >/dev/null ||
				live_die "the prebuilt guest lacks the package $pkg: build it in"
			continue
		fi
		deb=$(live_deb_fetch "$pkg") || live_die "cannot download the package $pkg"
		# The image's bin, lib and sbin are links into its /usr: keep them.
		dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$LIVE_GUEST" --keep-directory-symlink ||
			live_die "cannot unpack $deb into the guest image"
	done
	[ -n "$live_guest_prebuilt" ] || live_guest_usr_shifted
}

# The guest's /usr is a mount of its own, which korvane-image does not
# shift: what tar put there as the host's root (files, and the folders it
# gave tar's owners) is given the guest's IDs, as the rest of that /usr
# shows through its shifted lower layer.
live_guest_usr_shifted() {
	local uid gid mode path
	find "$LIVE_GUEST/usr" -xdev \( -uid -65536 -o -gid -65536 \) -printf '%U %G %m %p\0' |
		while IFS=' ' read -r -d '' uid gid mode path; do
			chown -h "$((GUEST_FIRST_ID + uid)):$((GUEST_FIRST_ID + gid))" "$path" &&
				{ [ -L "$path" ] || chmod "$mode" "$path"; } ||
				live_die "cannot give $path the guest's IDs"
		done
}

# Debian's cron in the guest, as its package would leave it, and none on
# the host (this machine might have one). The maintainer scripts do not run
# when a package is unpacked; without the spool and the crontab group that
# they make, cron makes the spool itself, fails on the missing group, and
# runs only when systemd starts it again.
live_guest_add_cron() {
	live_guest_add_debs cron
	grep -q '^crontab:' "$LIVE_GUEST/etc/group" || echo 'crontab:x:151:' >>"$LIVE_GUEST/etc/group"
	mkdir -p "$LIVE_GUEST/var/spool/cron/crontabs"
	chgrp "$(awk -F: '$1 == "crontab" { print $3 }' "$LIVE_GUEST/etc/group")" "$LIVE_GUEST/var/spool/cron/crontabs"
	chmod 1730 "$LIVE_GUEST/var/spool/cron/crontabs"
	rm -f "$LIVE_ROOT/lib/systemd/system/cron.service" "$LIVE_ROOT/etc/init.d/cron"
}

# Builds, with Debian's own debhelper, a small daemon package for the guest
# as Debian packages one: an init script and a systemd unit of the same
# name, and the maintainer scripts that debhelper writes for them (which
# call update-rc.d and invoke-rc.d by name). Architecture all: a shell
# script, for a guest of any architecture. Names the .deb. With
# --init-script-only, the package has no systemd unit.
live_probe_deb() {
	local src=$live_scratch/probe-src deb
	mkdir -p "$src/debian/source"
	cat >"$src/korvane-probed" <<-'EOF'
		#!/bin/sh
		# Notes who and where it runs, then waits as the same process.
		echo "$(id -u) $(uname -m)" >/run/korvane-probed.state
		exec sleep 100000
	EOF
	[ "${1:-}" = --init-script-only ] || cat >"$src/debian/korvane-probed.service" <<-'EOF'
		[Unit]
		Description=a small daemon of a guest package

		[Service]
		ExecStart=/usr/sbin/korvane-probed

		[Install]
		WantedBy=multi-user.target
	EOF
	cat >"$src/debian/korvane-probed.init" <<-'EOF'
		#!/bin/sh
		### BEGIN INIT INFO
		# Provides:          korvane-probed
		# Required-Start:    $remote_fs
		# Required-Stop:     $remote_fs
		# Default-Start:     2 3 4 5
		# Default-Stop:      0 1 6
		# Short-Description: a small daemon of a guest package
		### END INIT INFO
		. /lib/lsb/init-functions
		case "$1" in
		start) start-stop-daemon --start --background --make-pidfile \
			--pidfile /run/korvane-probed.pid --exec /usr/sbin/korvane-probed ;;
		stop) start-stop-daemon --stop --pidfile /run/korvane-probed.pid --remove-pidfile ;;
		restart | force-reload) "$0" stop; "$0" start ;;
		status) status_of_proc -p /run/korvane-probed.pid /usr/sbin/korvane-probed korvane-probed ;;
		*) echo "Usage: $0 {start|stop|restart|force-reload|status}" >&2; exit 3 ;;
		esac
	EOF
	cat >"$src/debian/control" <<-'EOF'
		Source: korvane-probed
		Section: admin
		Priority: optional
		Maintainer: Korvane tests <tests@korvane.invalid>
		Build-Depends: debhelper-compat (= 13)
		Standards-Version: 4.6.2
		Rules-Requires-Root: no

		Package: korvane-probed
		Architecture: all
		Depends: ${misc:Depends}
		Description: a small daemon of a guest package
		 For the live-host cases of the Korvane host tools.
	EOF
	printf '%s\n' 'korvane-probed (1.0) unstable; urgency=medium' '' '  * A test package.' '' \
		' -- Korvane tests <tests@korvane.invalid>  Tue, 15 Dec 2026 12:00:00 +0000' \
		>"$src/debian/changelog"
	printf '%s\n' '#!/usr/bin/make -f' '%:' '	dh $@' >"$src/debian/rules"
	chmod +x "$src/debian/rules" "$src/korvane-probed"
	echo '3.0 (native)' >"$src/debian/source/format"
	echo 'korvane-probed usr/sbin' >"$src/debian/korvane-probed.install"
	(cd "$src" && dpkg-buildpackage -b -us -uc -d) >"$live_scratch/log/probe-deb" 2>&1 || {
		tail -n 20 "$live_scratch/log/probe-deb"
		return 1
	}
	deb=$(find "$live_scratch" -maxdepth 1 -name 'korvane-probed_*_all.deb' | head -n 1)
	[ -n "$deb" ] && echo "$deb"
}

# --- the container ------------------------------------------------------

# The container's PID 1: nspawn's child whose PID in its own namespace is 1.
live_find_pid1() {
	local pid
	for pid in $(pgrep -P "$live_nspawn"); do
		if [ "$(awk '/^NSpid:/ { print $NF }' "/proc/$pid/status" 2>/dev/null)" = 1 ]; then
			live_pid1=$pid
			return 0
		fi
	done
	return 1
}

live_nspawn_alive() { [ -n "$live_nspawn" ] && kill -0 "$live_nspawn" 2>/dev/null; }
live_nspawn_gone() { ! live_nspawn_alive; }

live_boot() {
	local started state
	# What the case put into the guest before it boots (packages unpacked,
	# a guest's unit, its folders) is the guest's, as if the guest had
	# made it: given the image's range by the installed korvane-image.
	if [ -e "$LIVE_GUEST/.korvane/id-range" ]; then
		host_run korvane-image give-ids debian-8 >"$live_scratch/log/give-ids" 2>&1 || {
			cat "$live_scratch/log/give-ids"
			live_die "korvane-image give-ids failed"
		}
	fi
	started=$(date +%s%N)
	# nspawn's own system call filter, which a real host does not have,
	# refuses pidfd_getfd: the translator's binder of privileged ports
	# takes the guest's socket with it.
	systemd-nspawn --boot --register=no --keep-unit --private-network --console=read-only \
		--system-call-filter=pidfd_getfd \
		--machine=korvane-live -D "$LIVE_ROOT" >"$live_scratch/log/console" 2>&1 &
	live_nspawn=$!
	wait_for 20 live_find_pid1 || {
		live_boot_log
		live_die "the container's systemd did not start"
	}
	in_host=(nsenter -t "$live_pid1" -a)
	# Its manager's bus comes up a moment after PID 1 starts.
	wait_for 20 live_run test -S /run/systemd/private || {
		live_boot_log
		live_die "the container's systemd did not open its bus"
	}
	state=$(live_run timeout 60 systemctl is-system-running --wait 2>&1)
	case $state in
	running | degraded) ;;
	*)
		live_boot_log
		live_die "the container's systemd did not finish booting: $state"
		;;
	esac
	say "booted in $(live_seconds_since "$started") s: $state"
}

live_boot_log() {
	echo "  --- container console (last lines)"
	tail -n 30 "$live_scratch/log/console" | quote
}

# The same file or directory, by device and inode, as the container's
# processes see them.
same_file() { [ "$(live_run stat -L -c %d:%i "$1")" = "$(live_run stat -L -c %d:%i "$2")" ]; }

# The host ID of the guest's ID N: the image's range starts at its first.
live_guest_id() { # N
	echo $(($(cut -d' ' -f1 "$LIVE_GUEST/.korvane/id-range") + $1))
}

# A process of the guest as the translator runs it: its root is the image
# (the same directory, whatever path its own mount namespace gives it; from
# outside it reads "/"), its user namespace is not the host's, and its
# effective user is one of the image's range of IDs.
live_contained() { # PID
	local pid=$1 first uid
	first=$(live_guest_id 0) || return 1
	uid=$(live_run awk '/^Uid:/ { print $3 }' "/proc/$pid/status") || return 1
	same_file "/proc/$pid/root/" "$LIVE_IMAGE/" &&
		[ "$(live_run readlink "/proc/$pid/ns/user")" != "$(live_run readlink /proc/1/ns/user)" ] &&
		[ "$uid" -ge "$first" ] && [ "$uid" -lt $((first + 65536)) ]
}

live_run() {
	[ -n "$live_pid1" ] || live_die "live_run before live_boot"
	host_run "$@"
}

live_stop() {
	local started
	live_nspawn_alive || return 0
	started=$(date +%s%N)
	# nspawn passes SIGTERM on to the container's systemd as a request to
	# power off; a container that does not end in time is killed whole.
	kill -TERM "$live_nspawn" 2>/dev/null
	if ! wait_for 30 live_nspawn_gone; then
		echo "live-host: the container did not power off in 30 s; killing it" >&2
		[ -n "$live_pid1" ] && kill -KILL "$live_pid1" 2>/dev/null
		kill -KILL "$live_nspawn" 2>/dev/null
	fi
	wait "$live_nspawn" 2>/dev/null
	say "stopped in $(live_seconds_since "$started") s"
	live_nspawn=
	live_pid1=
	in_host=(chroot "$LIVE_ROOT")
}
