# A guest daemon with a systemd unit, driven from inside the guest through
# the bridge with delegation on: the host's systemd runs it through the
# wrapper, stops it, and runs it again from a changed unit.
live_guest_add_cron
set_delegation Y || live_die "cannot set the delegation switch"
live_boot

unit=/lib/systemd/system/cron.service
main_pid() { live_run systemctl show -P MainPID cron.service; }
cron_state() { live_run systemctl show -P ActiveState cron.service; }
cron_is() { [ "$(cron_state)" = "$1" ]; }
# The daemon's process: the guest's cron, contained in the image.
runs_in_image() {
	local pid
	pid=$(main_pid)
	[ -n "$pid" ] && [ "$pid" != 0 ] &&
		live_contained "$pid" && same_file "/proc/$pid/exe" "$LIVE_IMAGE/usr/sbin/cron"
}
clock_past() { [ "$(date +%s)" -gt "$1" ]; }
cmdline() { live_run sh -c 'tr "\0" " " </proc/$1/cmdline' sh "$(main_pid)"; }

guest_tool service cron start
check "service cron start: status 0" test "$rc" -eq 0
check "the host unit was made, with the wrap marker" grep -q "$LIVE_MARKER" "$LIVE_ROOT$unit"
check "the host's systemd runs it" wait_for 10 cron_is active
# systemd calls a simple service active once it has forked: its process
# becomes the guest's cron once the translator has laid out the container.
check "its main process is the guest's cron, contained in the image" wait_for 10 runs_in_image
check "started once: systemd did not have to start it again" \
	test "$(live_run systemctl show -P NRestarts cron.service)" = 0
say "the host unit $unit:"
quote <"$LIVE_ROOT$unit"
# Its Documentation= names cron's manual page, which is the guest's, not
# the host's: that one lookup is left out.
check "the host's systemd-analyze verify passes it" live_run systemd-analyze verify --man=no "$unit"

guest_tool service cron stop
check "service cron stop: status 0" test "$rc" -eq 0
check "the host's systemd stopped it" wait_for 10 cron_is inactive

# The guest's unit changes (cron's log level) while the daemon runs; the
# host's systemd has the old unit loaded.
guest_tool service cron start
check "service cron start, again" wait_for 10 cron_is active
made=$(stat -c %Z "$LIVE_ROOT$unit")
# The bridge compares whole seconds: the change must come in a later one.
wait_for 3 clock_past "$made"
sed -i 's|^ExecStart=/usr/sbin/cron -f|& -L 0|' "$LIVE_GUEST$unit"
guest_tool service cron restart
check "service cron restart: status 0" test "$rc" -eq 0
check "the host unit was made again from the changed one" grep -q -- '-f -L 0' "$LIVE_ROOT$unit"
check "the daemon runs" wait_for 10 cron_is active
check "from the changed unit" wait_for 10 eval 'cmdline | grep -q -- "-f -L 0"'
check "still the guest's, in the image" wait_for 10 runs_in_image
guest_tool service cron stop
check "and stops" wait_for 10 cron_is inactive
