# The body of the guest-package cases, sourced by them once the image is in
# place: a guest package's whole life, through the guest's own dpkg, with
# delegation on and the front ends set-user-ID. Its maintainer scripts'
# own update-rc.d and invoke-rc.d reach the front ends through the route;
# the install defines the service on the host and leaves it to the host's
# administrator to allow it (debhelper's invoke-rc.d --skip-systemd-native
# leaves a native unit to deb-systemd-invoke, which acts only where the
# guest itself runs systemd); once allowed, the host's systemd runs the
# guest's daemon in the image, the guest's own requests act on it, and a
# purge takes it and its host definitions away.

deb=$(live_probe_deb) || live_die "cannot build the guest package with debhelper"
cp "$deb" "$LIVE_GUEST/tmp/korvane-probed.deb"
# The package that ships the guest's own three tools (for every
# architecture), to upgrade them in the guest.
helpers=$(live_deb_fetch init-system-helpers) || live_die "cannot download init-system-helpers"
cp "$helpers" "$LIVE_GUEST/tmp/init-system-helpers.deb"
set_delegation Y || live_die "cannot set the delegation switch"
live_boot

unit=/lib/systemd/system/korvane-probed.service
script=/etc/init.d/korvane-probed
log=$LIVE_GUEST/upstart-converters.log
probe_state() { live_run systemctl show -P ActiveState korvane-probed.service; }
probe_is() { [ "$(probe_state)" = "$1" ]; }
main_pid() { live_run systemctl show -P MainPID korvane-probed.service; }
# The daemon's process: the guest's program (its sleep, which QEMU runs
# in a foreign guest), contained in the image.
runs_in_image() {
	local pid
	pid=$(main_pid)
	[ -n "$pid" ] && [ "$pid" != 0 ] && live_contained "$pid" &&
		[[ $(live_run sh -c 'tr "\0" " " </proc/$1/cmdline' sh "$pid") == *"sleep 100000 " ]]
}

guest_shell 'dpkg -i /tmp/korvane-probed.deb'
check "dpkg -i in the guest: status 0" test "$rc" -eq 0
check "its maintainer scripts' requests came through the route: the host's unit and init script, marked" \
	eval 'grep -q "$LIVE_MARKER" "$LIVE_ROOT$unit" && grep -q "$LIVE_MARKER" "$LIVE_ROOT$script"'
check "the converters log names both" \
	eval 'grep -q "wrote $unit" "$log" && grep -q "wrote $script" "$log"'
check "the route's daemon served them" live_run systemctl -q is-active svcbridge-routed@debian-8.service
check "the install neither enabled nor started it on the host" \
	eval '! live_run systemctl -q is-enabled korvane-probed.service && probe_is inactive'

say "host# systemctl enable --now korvane-probed.service   (the administrator allows it)"
check "the administrator allows the guest's service" \
	live_run systemctl enable --now --quiet korvane-probed.service
check "the host's systemd runs it" wait_for 20 probe_is active
check "its main process is the guest's program, in the image" wait_for 20 runs_in_image
check "which runs as root, on the guest's architecture" \
	wait_for 10 grep -qx "0 $(live_run /opt/korvane/bin/hxr_wrapper "$LIVE_IMAGE/bin/uname" uname -m)" \
	"$LIVE_GUEST/run/korvane-probed.state"

guest_tool_as 65534 service korvane-probed status
check "an unprivileged guest user's service status, through the set-user-ID front end: status 0" \
	test "$rc" -eq 0
check "the host's service answered it" grep -q 'active (running)' "$out"
guest_tool_as 65534 invoke-rc.d korvane-probed status
check "and its invoke-rc.d status: status 0, the host's answer" \
	eval '[ "$rc" -eq 0 ] && grep -q "active (running)" "$out"'
# The delegated update-rc.d runs the guest's own first, as the caller,
# through the translator, which runs it as that user in the image (the
# translator's road for a caller who is not root, the foreign one through
# QEMU too); the front end then ends with 0, as it does whenever it names a
# service.
guest_tool_as 65534 update-rc.d korvane-probed defaults
check "and its update-rc.d defaults reached the front end, which ran the guest's tool as that user" \
	eval '[ "$rc" -eq 0 ] && ! grep -q "^hxr_wrapper:" "$out"'

before=$(main_pid)
guest_tool invoke-rc.d korvane-probed restart
check "invoke-rc.d korvane-probed restart: status 0" test "$rc" -eq 0
restarted() { probe_is active && [ "$(main_pid)" != "$before" ] && runs_in_image; }
check "the host's systemd started it again" wait_for 20 restarted

# An upgrade of the guest's own tools leaves the route alone: it ships
# nothing into /usr/local/sbin. The purge below goes through the route.
# (A guest made from this machine has no dpkg records of what it holds.)
# In a guest whose dpkg diverted its tools for the route (one that had its
# dpkg database at install time), the upgrade writes the tools to where the
# diversion put them and leaves the route's links at /usr/sbin.
own_service=$LIVE_GUEST/usr/sbin/service.distrib
diverted_before=$([ -f "$own_service" ] && stat -c %i "$own_service")
guest_shell 'dpkg -i --force-depends /tmp/init-system-helpers.deb >/dev/null 2>&1 && ls -l /usr/local/sbin/service /usr/sbin/service'
check "the guest's own tools upgraded: status 0, and the route's link still there" \
	eval '[ "$rc" -eq 0 ] && grep -q "/usr/local/sbin/service -> ../../../.korvane/svcbridge-route" "$out"'
if [ -n "$diverted_before" ]; then
	check "the diversion kept: /usr/sbin/service the route's link, the upgraded service written anew at service.distrib" \
		eval 'grep -q "/usr/sbin/service -> ../../.korvane/svcbridge-route" "$out" &&
			[ "$(stat -c %i "$own_service")" != "$diverted_before" ]'
else
	say "(the guest had no dpkg database at install time: its tools are not diverted)"
fi

guest_shell 'dpkg --purge korvane-probed'
check "dpkg --purge in the guest: status 0" test "$rc" -eq 0
check "its update-rc.d remove ran the cleaners: the host's init script is gone" \
	test ! -e "$LIVE_ROOT$script"
check "and the host unit, in the same request" test ! -e "$LIVE_ROOT$unit"
check "the guest's daemon was stopped" wait_for 20 eval '! runs_in_image'
check "and its enabling taken back" \
	test ! -e "$LIVE_ROOT/etc/systemd/system/multi-user.target.wants/korvane-probed.service"
