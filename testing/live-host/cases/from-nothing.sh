# From a host with only the package installed to a guest daemon that the
# host's systemd runs, with the administrator's commands of korvane(7)'s
# first example, word for word (image-admin's guide test compares them):
# the image made by debootstrap from the machine's Debian mirror, the
# integration installed, a daemon's package installed in the guest by its
# own dpkg, the daemon enabled on the host, a guest command run as a guest
# user, and everything taken out again. Afterwards the host holds exactly
# the files it held with the package alone.
#
# The image comes from the network: debootstrap runs before the container
# boots (it has no network of its own), in its root, as the administrator
# would run it on the host; it takes about three minutes. Its result is kept
# in the build folder, for a run on a machine that cannot reach its mirror.

# --- the host with the package alone --------------------------------------

# The runner's image, its integration, its wrapper and its socket go: what
# stays is what the package installed.
host_run korvane-image remove debian-8 --clean-host >"$out" 2>&1 ||
	{ quote <"$out" && live_die "cannot take the runner's integration out"; }
rm -f "$LIVE_ROOT/opt/korvane/bin/hxr_wrapper"
findmnt -rn -o TARGET | grep "^$LIVE_GUEST" | sort -r | while read -r m; do umount "$m"; done
rm -rf "$LIVE_GUEST"
[ ! -e "$LIVE_GUEST" ] || live_die "cannot remove the runner's image"
[ -z "$(find "$LIVE_ROOT/etc/systemd/system" -name 'svcbridge-routed@*')" ] ||
	live_die "the runner's socket is still enabled"

# The files of the host that the road may touch (folders aside: systemctl
# disable takes away a folder of wanted units that it emptied).
host_files() {
	(cd "$LIVE_ROOT" && find etc/init.d etc/init etc/rc?.d etc/systemd/system lib/systemd/system \
		usr/share/applications opt etc/korvane-guest.conf ! -type d 2>/dev/null) | sort
}
package_only=$(host_files)
check "nothing is in /opt/korvane but empty folders" \
	test -z "$(cd "$LIVE_ROOT" && find opt/korvane ! -type d)"

deb=$(live_probe_deb) || live_die "cannot build the daemon's package"
cp "$deb" "$LIVE_ROOT/root/"

# One command of the guide: shown, run in /root of the host (the container,
# once booted), its output in $out and its status in $rc.
step() {
	printf '  %s#%s %s\n' "$bold" "$off" "$*"
	run_shown host_run sh -c 'cd /root && exec "$@"' sh "$@"
}

# --- the guide's example ----------------------------------------------------

# What an earlier create made, for a run where the mirror cannot be reached.
image_cache=${KORVANE_LIVE_IMAGE_CACHE:-$LIVE_BUILD/live-host-image}
started=$(date +%s%N)
# debootstrap needs the machine's /dev and /proc in the root it runs from.
mount --rbind /dev "$LIVE_ROOT/dev" && mount -t proc proc "$LIVE_ROOT/proc" ||
	live_die "cannot lend the root /dev and /proc"
step korvane-image create debian-8
if [ "$rc" -ne 0 ] && grep -q '^  | E: Failed getting release file' "$out"; then
	# Where the machine's mirror cannot be reached, the image is what an
	# earlier run's create made, kept in the build folder; said, never
	# silent, and a failure when there is none.
	[ -d "$image_cache/usr" ] ||
		live_die "the machine's mirror cannot be reached, and no image of an earlier create is kept in $image_cache"
	say "the machine's mirror cannot be reached: the image is an earlier create's, from $image_cache"
	host_run korvane-image destroy debian-8 --yes >/dev/null || live_die "cannot destroy what create left"
	cp -a "$image_cache" "$LIVE_GUEST" || live_die "cannot copy $image_cache"
else
	check "create: status 0" test "$rc" -eq 0
	check "it says each stage" grep -q '^debian-8: unpacking the packages (' "$out"
	[ "$rc" -ne 0 ] || { rm -rf "$image_cache" && cp -a "$LIVE_GUEST" "$image_cache"; } ||
		say "cannot keep the image in $image_cache"
fi
umount -R "$LIVE_ROOT/dev" "$LIVE_ROOT/proc"
check "nothing stays mounted in the image" test -z "$(findmnt -rn -o TARGET | grep "^$LIVE_GUEST")"
check "the image is a Debian system" test -x "$LIVE_GUEST/usr/bin/dpkg"
say "the image made in $(live_seconds_since "$started") s"
run_shown host_run korvane-image create debian-8
check "create again refuses the name: status 1" test "$rc" -eq 1

live_boot
daemon_is() { [ "$(live_run systemctl show -P ActiveState korvane-probed.service)" = "$1" ]; }
runs_in_image() {
	local pid
	pid=$(live_run systemctl show -P MainPID korvane-probed.service)
	[ -n "$pid" ] && [ "$pid" != 0 ] && live_contained "$pid"
}

step korvane-image install debian-8 --setuid --translator --enable
check "install: status 0" test "$rc" -eq 0
step korvane-image delegation on
check "delegation on: status 0" test "$rc" -eq 0
step korvane-image check debian-8
check "check: every check passes" test "$rc" -eq 0
step cp korvane-probed_1.0_all.deb /opt/korvane/images/debian-8/tmp/
step korvane-image shell debian-8 -- dpkg -i /tmp/korvane-probed_1.0_all.deb
check "the guest's dpkg -i: status 0" test "$rc" -eq 0
check "its update-rc.d made the host's unit" test -f "$LIVE_ROOT/lib/systemd/system/korvane-probed.service"
step systemctl enable --now korvane-probed.service
check "systemctl enable --now: status 0" test "$rc" -eq 0
check "the host's systemd runs the guest's daemon" wait_for 10 daemon_is active
check "its process has the image as its root" wait_for 10 runs_in_image
say "from nothing to the guest's daemon running: $(live_seconds_since "$started") s"
step korvane-image shell debian-8 --user nobody -- id -un
check "shell --user runs a guest command as that user" test "$(cat "$out")" = nobody

in_image() {
	live_run sh -c 'i=$(stat -L -c %d:%i "$1/"); for p in /proc/[0-9]*; do [ "$(stat -L -c %d:%i "$p/root/")" = "$i" ] && echo "${p#/proc/}"; done 2>/dev/null' \
		sh "$LIVE_IMAGE"
}
check "the daemon's process is seen in the image" test -n "$(in_image)"

step korvane-image remove debian-8 --clean-host
check "remove --clean-host: status 0" test "$rc" -eq 0
check "the daemon no longer runs" wait_for 10 daemon_is inactive
# The container's own mounts in the image, which the harness made for the
# guest's programs, go before the image does.
live_run umount "$LIVE_IMAGE/proc" "$LIVE_IMAGE/dev"
step korvane-image destroy debian-8 --yes
check "destroy: status 0" test "$rc" -eq 0

after=$(host_files)
if [ "$package_only" = "$after" ]; then
	check "the host holds exactly the files it held with the package alone" true
else
	diff <(echo "$package_only") <(echo "$after") | grep '^[<>]' | quote
	check "the host holds exactly the files it held with the package alone" false
fi
check "no process runs in the image any more" test -z "$(in_image)"
