# The guest's definitions removed (its package purged): the next request
# from inside the guest runs every cleaner that is due, and the host's
# systemd no longer knows the service.
live_guest_add_cron
set_delegation Y || live_die "cannot set the delegation switch"
live_boot

unit=/lib/systemd/system/cron.service
script=/etc/init.d/cron
load_state() { live_run systemctl show -P LoadState cron.service; }
listed() {
	live_run systemctl list-unit-files --no-legend cron.service | grep -q '^cron\.service' ||
		live_run systemctl list-units --all --no-legend cron.service | grep -q 'cron\.service'
}

guest_tool service cron start
check "service cron start made the host unit and init script, and cron runs" \
	eval 'grep -q "$LIVE_MARKER" "$LIVE_ROOT$unit" && grep -q "$LIVE_MARKER" "$LIVE_ROOT$script" &&
		[ "$(live_run systemctl show -P ActiveState cron.service)" = active ]'
check "the host's systemd lists the unit" listed

# What purging the guest's package does: its prerm stops the daemon, dpkg
# removes the files, its postrm removes the rc links.
guest_tool invoke-rc.d cron stop
check "invoke-rc.d cron stop stopped it" \
	test "$(live_run systemctl show -P ActiveState cron.service)" = inactive
say "guest# rm $unit $script /usr/sbin/cron"
rm "$LIVE_GUEST$unit" "$LIVE_GUEST$script" "$LIVE_GUEST/usr/sbin/cron"

guest_tool update-rc.d cron remove
check "update-rc.d cron remove ran the SysV and the systemd cleaner: status 0" test "$rc" -eq 0
check "the host's init script is gone" test ! -e "$LIVE_ROOT$script"
check "and the host unit" test ! -e "$LIVE_ROOT$unit"
check "the host's systemd no longer lists it" eval '! listed'
check "and cannot load it" test "$(load_state)" = not-found

guest_tool service cron status
check "a further request goes to the host's service, which knows no cron" test "$rc" -ne 0
check "and cleans or converts nothing" test ! -e "$LIVE_ROOT$unit" -a ! -e "$LIVE_ROOT$script"
