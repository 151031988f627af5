# dpkg -r of a package with a native unit leaves nothing of the unit on the
# host. Debian's cron is installed through the guest's dpkg with delegation
# on, allowed and started by the host's administrator, then removed (not
# purged): its unit file leaves the image, its init script stays (a
# conffile), and no maintainer script names the service afterwards. The
# tidy's path unit, enabled as korvane-image install --enable enables it,
# takes the host's unit away with no further request: stopped, disabled,
# its file gone. The host's copy of the init script, whose original is
# still there, stays.
cron_deb=$(find "$(live_deb_cache)" "$live_repo/.cache/daemon-debs" -maxdepth 1 -name 'cron_*.deb' \
	2>/dev/null | head -n 1)
[ -n "$cron_deb" ] || cron_deb=$(live_deb_fetch cron) || live_die "cannot download the package cron"
cp "$cron_deb" "$LIVE_GUEST/tmp/cron.deb"
# The group that cron's postinst expects its other package to have made.
grep -q '^crontab:' "$LIVE_GUEST/etc/group" || echo 'crontab:x:151:' >>"$LIVE_GUEST/etc/group"
# This machine's own, if it has them, are not the host's here.
rm -f "$LIVE_ROOT/lib/systemd/system/cron.service" "$LIVE_ROOT/etc/init.d/cron"
set_delegation Y || live_die "cannot set the delegation switch"
systemctl --root="$LIVE_ROOT" --quiet enable korvane-tidy@debian-8.path ||
	live_die "cannot enable korvane-tidy@debian-8.path"
live_boot

unit=$LIVE_ROOT/lib/systemd/system/cron.service
state() { live_run systemctl show -P ActiveState cron.service; }
enabled_links() { find "$LIVE_ROOT/etc/systemd/system" -name cron.service -print | tr '\n' ' '; }
no_process() { ! live_run pgrep -x cron >/dev/null; }
unit_gone() { [ ! -e "$unit" ] && [ -z "$(enabled_links)" ]; }

check "korvane-tidy@debian-8.path watches the guest's definitions" \
	eval '[ "$(live_run systemctl show -P ActiveState korvane-tidy@debian-8.path)" = active ]'
guest_shell 'dpkg -i --force-depends /tmp/cron.deb'
check "dpkg -i of cron in the guest: status 0" test "$rc" -eq 0
check "the host got cron's unit, marked" grep -q "$LIVE_MARKER" "$unit"

say "host# systemctl enable --now cron.service   (the administrator allows it)"
check "the administrator allows it" \
	eval 'live_run systemctl enable --quiet cron.service && live_run systemctl start cron.service'
check "the host's systemd runs cron" eval 'wait_for 20 live_run pgrep -x cron >/dev/null && [ "$(state)" = active ]'
check "cron.service is enabled on the host" test -n "$(enabled_links)"

guest_shell 'dpkg -r cron'
check "dpkg -r cron in the guest: status 0" test "$rc" -eq 0
check "the guest's unit is gone, its init script stays" \
	eval '[ ! -e "$LIVE_GUEST/lib/systemd/system/cron.service" ] && [ -e "$LIVE_GUEST/etc/init.d/cron" ]'
check "within 20 s the host's unit file and its enabled link are gone" wait_for 20 unit_gone
say "left on the host: $(enabled_links) $(ls "$unit" 2>/dev/null)"
check "cron.service is inactive and no cron runs" \
	eval 'wait_for 10 no_process && [ "$(state)" = inactive ]'
check "cron.service is not enabled" \
	eval '[ "$(live_run systemctl is-enabled cron.service 2>/dev/null)" != enabled ]'
check "the host's copy of the init script, whose original stays, stays" \
	grep -q "$LIVE_MARKER" "$LIVE_ROOT/etc/init.d/cron"
report=$(live_run /usr/sbin/korvane-image check debian-8)
check "korvane-image check finds no leftover" \
	grep -q "every host definition made for debian-8 has its guest original" <<<"$report"
grep -A1 "is gone" <<<"$report" | sed 's/^/  check: /'
