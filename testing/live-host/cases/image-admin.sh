# The administrator's road with korvane-image under the live systemd:
# install into the image, check it, a guest's request that makes the
# host's systemd run a guest daemon, list what was made for the guest, and
# remove it all again with the host's clean-up. Afterwards the host holds
# exactly the files it held before.
live_guest_add_cron
live_boot

admin() {
	printf '  # korvane-image %s\n' "$*"
	run_shown live_run korvane-image "$@"
	admin_rc=$rc
	return $admin_rc
}
cron_state() { live_run systemctl show -P ActiveState cron.service; }
cron_is() { [ "$(cron_state)" = "$1" ]; }
socket_is() { [ "$(live_run systemctl show -P ActiveState svcbridge-routed@debian-8.socket)" = "$1" ]; }
# The files of the host where the road leaves any: its configuration, the
# units, the menu, /opt, and in the image what the integration touches (the
# rest of the image is the guest's: its cron writes its own /run).
host_files() {
	(cd "$LIVE_ROOT" && find etc usr/lib/systemd/system usr/share/applications opt \
		-path "${LIVE_IMAGE#/}" -prune -o -print 2>/dev/null
	cd "$LIVE_GUEST" && find .korvane usr/local upstart-converters.log \
		-printf "${LIVE_IMAGE#/}/%p\n" 2>/dev/null) | sort
}

# The runner installed the integration as every case has it: taken out
# first, so that the road starts from a host without it.
admin remove debian-8
check "remove of the runner's install: status 0" test "$admin_rc" -eq 0
check "the route's socket is stopped" wait_for 10 socket_is inactive
check "no integration left in the image" test ! -e "$LIVE_GUEST/.korvane/upstart-integration"
check "the image keeps its range of IDs" test -f "$LIVE_GUEST/.korvane/id-range"
before=$(host_files)

admin install debian-8 --setuid --enable
check "install --setuid --enable: status 0" test "$admin_rc" -eq 0
check "the route's socket listens" wait_for 10 socket_is active
admin install debian-8 --setuid --enable
check "install again: status 0 (idempotent)" test "$admin_rc" -eq 0

admin check debian-8
check "check with delegation off: every check passes" test "$admin_rc" -eq 0
admin delegation on
check "delegation on: status 0" test "$admin_rc" -eq 0
admin check debian-8
check "check: every check passes" test "$admin_rc" -eq 0
check "check reports the switch on" grep -q '^ok    delegation is on' "$out"

guest_tool service cron start
check "the guest's service cron start: status 0" test "$rc" -eq 0
check "the host's systemd runs the guest's cron" wait_for 10 cron_is active

admin list debian-8
check "list names the host unit made for the guest, its original present" \
	grep -qx "debian-8	definition	/lib/systemd/system/cron.service	original present" "$out"

chmod g+w "$LIVE_GUEST/.korvane"
admin check debian-8
check "check fails on a group-writable integration directory" test "$admin_rc" -eq 1
check "and names it with its fix" grep -q "\.korvane is writable by its group" "$out"
chmod g-w "$LIVE_GUEST/.korvane"

admin remove debian-8 --clean-host
check "remove --clean-host: status 0" test "$admin_rc" -eq 0
check "the guest's cron no longer runs" wait_for 10 cron_is inactive
check "the host unit is gone" test ! -e "$LIVE_ROOT/lib/systemd/system/cron.service"
check "systemd no longer knows the unit's file" \
	test -z "$(live_run systemctl show -P FragmentPath cron.service)"
admin delegation off
after=$(host_files)
if [ "$before" = "$after" ]; then
	check "the host holds exactly the files it held before ($(wc -l <<<"$before") paths)" true
else
	diff <(echo "$before") <(echo "$after") | grep '^[<>]' | quote
	check "the host holds exactly the files it held before" false
fi
