# A purge leaves nothing on the host: two daemons' packages installed
# through the guest's own dpkg with delegation on (Debian's cron, with a
# native unit and an init script; a daemon packaged by debhelper with an
# init script only), allowed and started by the host's administrator, then
# purged through the guest's dpkg. Their maintainer scripts' requests on
# the route are all it takes: no host definition, enabled link, runlevel
# link or process of either is left, and the converters log says each
# went.
cron_deb=$(find "$(live_deb_cache)" "$live_repo/.cache/daemon-debs" -maxdepth 1 -name 'cron_*.deb' \
	2>/dev/null | head -n 1)
[ -n "$cron_deb" ] || cron_deb=$(live_deb_fetch cron) || live_die "cannot download the package cron"
cp "$cron_deb" "$LIVE_GUEST/tmp/cron.deb"
# The group that cron's postinst expects its other package to have made.
grep -q '^crontab:' "$LIVE_GUEST/etc/group" || echo 'crontab:x:151:' >>"$LIVE_GUEST/etc/group"
sysv_deb=$(live_probe_deb --init-script-only) || live_die "cannot build the init-script-only package"
cp "$sysv_deb" "$LIVE_GUEST/tmp/korvane-probed.deb"
# This machine's own, if it has them, are not the host's here.
rm -f "$LIVE_ROOT/lib/systemd/system/cron.service" "$LIVE_ROOT/etc/init.d/cron"
set_delegation Y || live_die "cannot set the delegation switch"
live_boot

log=$LIVE_GUEST/upstart-converters.log
host_files() {
	live_run find /lib/systemd/system /etc/systemd/system /etc/init.d /etc/rc0.d /etc/rc1.d \
		/etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d /etc/rc6.d /etc/rcS.d \
		\( -name 'cron*' -o -name '*[0-9]cron' -o -name 'korvane-probed*' -o -name '*[0-9]korvane-probed' \) -print |
		sort | tr '\n' ' '
}
state() { live_run systemctl show -P ActiveState "$1.service"; }
load_state() { live_run systemctl show -P LoadState "$1.service"; }
# A daemon's processes: cron's, and the probe's, which is its sleep.
pids_of() { if [ "$1" = cron ]; then live_run pgrep -x cron; else live_run pgrep -fx 'sleep 100000'; fi; }
no_process() { ! pids_of "$1" >/dev/null; }
# The daemon's process, the guest's program with the image as its root.
runs_in_image() {
	local pid
	pid=$(pids_of "$1" | head -n 1)
	[ -n "$pid" ] && live_contained "$pid"
}

guest_shell 'dpkg -i --force-depends /tmp/cron.deb /tmp/korvane-probed.deb'
check "dpkg -i of cron and korvane-probed in the guest: status 0" test "$rc" -eq 0
check "the host got cron's unit and init script and korvane-probed's init script, marked" \
	eval 'grep -q "$LIVE_MARKER" "$LIVE_ROOT/lib/systemd/system/cron.service" &&
		grep -q "$LIVE_MARKER" "$LIVE_ROOT/etc/init.d/cron" &&
		grep -q "$LIVE_MARKER" "$LIVE_ROOT/etc/init.d/korvane-probed"'

say "host# systemctl enable --now cron.service korvane-probed.service   (the administrator allows them)"
check "the administrator allows both" \
	eval 'live_run systemctl enable --quiet cron.service korvane-probed.service &&
		live_run systemctl start cron.service korvane-probed.service'

check "the host's systemd runs cron, the guest's, in the image" \
	eval 'wait_for 20 runs_in_image cron && [ "$(state cron)" = active ]'
check "and korvane-probed" eval 'wait_for 20 runs_in_image korvane-probed && [ "$(state korvane-probed)" = active ]'
say "on the host now: $(host_files)"
check "the enabling made runlevel links for both init scripts" \
	eval 'ls "$LIVE_ROOT"/etc/rc2.d/S*cron "$LIVE_ROOT"/etc/rc2.d/S*korvane-probed >/dev/null'

guest_shell 'dpkg --purge cron korvane-probed'
check "dpkg --purge cron korvane-probed in the guest: status 0" test "$rc" -eq 0
check "no definition, enabled link or runlevel link of either is left on the host" \
	test -z "$(host_files)"
say "left on the host: $(host_files)"
check "no process of either runs" eval 'wait_for 10 no_process cron && wait_for 10 no_process korvane-probed'
check "the host's systemd knows neither" \
	eval '[ "$(load_state cron)" = not-found ] && [ "$(load_state korvane-probed)" = not-found ]'
check "the converters log says each went" \
	eval 'grep -q "removed /lib/systemd/system/cron.service" "$log" &&
		grep -q "removed /etc/init.d/cron" "$log" && grep -q "removed /etc/init.d/korvane-probed" "$log"'
