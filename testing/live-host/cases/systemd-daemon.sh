# A guest daemon with a systemd unit, driven from inside the guest through
# the bridge with delegation on: the host's systemd runs it through the
# wrapper, stops it, and runs it again from a changed unit.
live_guest_add_cron
live_delegation Y
live_boot

unit=/lib/systemd/system/cron.service
main_pid() { live_run systemctl show -P MainPID cron.service; }
cron_state() { live_run systemctl show -P ActiveState cron.service; }
cron_is() { [ "$(cron_state)" = "$1" ]; }
# The daemon's process: the guest's cron, its root the image.
runs_in_image() {
	local pid
	pid=$(main_pid)
	[ -n "$pid" ] && [ "$pid" != 0 ] &&
		[ "$(live_run readlink "/proc/$pid/root")" = "$LIVE_IMAGE" ] &&
		[ "$(live_run readlink "/proc/$pid/exe")" = "$LIVE_IMAGE/usr/sbin/cron" ]
}
clock_past() { [ "$(date +%s)" -gt "$1" ]; }
cmdline() { live_run sh -c 'tr "\0" " " </proc/$1/cmdline' sh "$(main_pid)"; }

live_guest_tool service cron start
live_check "service cron start: status 0" test "$live_rc" -eq 0
live_check "the host unit was made, with the wrap marker" grep -q "$LIVE_MARKER" "$LIVE_ROOT$unit"
live_check "the host's systemd runs it" live_wait 10 cron_is active
live_check "its main process is the guest's cron, with the image as its root" runs_in_image
live_check "started once: systemd did not have to start it again" \
	test "$(live_run systemctl show -P NRestarts cron.service)" = 0
live_show "the host unit $unit:"
sed 's/^/  | /' "$LIVE_ROOT$unit"
# Its Documentation= names cron's manual page, which is the guest's, not
# the host's: that one lookup is left out.
live_check "the host's systemd-analyze verify passes it" live_run systemd-analyze verify --man=no "$unit"

live_guest_tool service cron stop
live_check "service cron stop: status 0" test "$live_rc" -eq 0
live_check "the host's systemd stopped it" live_wait 10 cron_is inactive

# The guest's unit changes (cron's log level) while the daemon runs; the
# host's systemd has the old unit loaded.
live_guest_tool service cron start
live_check "service cron start, again" live_wait 10 cron_is active
made=$(stat -c %Z "$LIVE_ROOT$unit")
# The bridge compares whole seconds: the change must come in a later one.
live_wait 3 clock_past "$made"
sed -i 's|^ExecStart=/usr/sbin/cron -f|& -L 0|' "$LIVE_GUEST$unit"
live_guest_tool service cron restart
live_check "service cron restart: status 0" test "$live_rc" -eq 0
live_check "the host unit was made again from the changed one" grep -q -- '-f -L 0' "$LIVE_ROOT$unit"
live_check "the daemon runs" live_wait 10 cron_is active
live_check "from the changed unit" eval 'cmdline | grep -q -- "-f -L 0"'
live_check "still the guest's, in the image" runs_in_image
live_guest_tool service cron stop
live_check "and stops" live_wait 10 cron_is inactive
