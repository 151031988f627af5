# A guest that keeps its files by dpkg: korvane-image install has the
# guest's dpkg-divert put its own invoke-rc.d, update-rc.d and service
# aside, and the route's links take their places in /usr/sbin. A caller
# with no search path at all, naming /usr/sbin/service as a maintainer
# script does, reaches the host: the host's systemd runs the guest's cron.
# With delegation off the same call runs the guest's own service, from
# where dpkg put it; remove gives the guest its tools back.
mkdir -p "$LIVE_GUEST/var/lib/dpkg" && : >"$LIVE_GUEST/var/lib/dpkg/status" ||
	live_die "cannot give the guest a dpkg database"
live_guest_add_cron
# The runner's install saw no dpkg database yet; this one diverts.
image_install "$live_scratch/log/divert" || live_die "korvane-image install failed"
say "korvane-image install debian-8, again:"
quote <"$live_scratch/log/divert"
for tool in invoke-rc.d update-rc.d service; do
	check "the guest's /usr/sbin/$tool is the route's link" \
		test "$(readlink "$LIVE_GUEST/usr/sbin/$tool")" = ../../.korvane/svcbridge-route
	check "and its own $tool is at /usr/sbin/$tool.distrib" \
		cmp -s "/usr/sbin/$tool" "$LIVE_GUEST/usr/sbin/$tool.distrib"
done
set_delegation Y || live_die "cannot set the delegation switch"
live_boot

unit=/lib/systemd/system/cron.service
cron_is() { [ "$(live_run systemctl show -P ActiveState cron.service)" = "$1" ]; }

guest_shell 'env -i /usr/sbin/service cron start'
check "env -i /usr/sbin/service cron start: status 0" test "$rc" -eq 0
check "the host unit was made, with the wrap marker" grep -q "$LIVE_MARKER" "$LIVE_ROOT$unit"
check "the host's systemd runs the guest's cron" wait_for 10 cron_is active
guest_shell 'PATH=/usr/bin:/bin; /usr/sbin/invoke-rc.d cron stop'
check "/usr/sbin/invoke-rc.d cron stop, with a search path of no sbin: status 0" test "$rc" -eq 0
check "the host's systemd stopped it" wait_for 10 cron_is inactive

set_delegation N || live_die "cannot set the delegation switch"
# The guest's service names itself by the path its shell was given.
guest_shell 'env -i /usr/sbin/service --version'
check "with delegation off, the guest's own service answers, from service.distrib" \
	eval '[ "$rc" -eq 0 ] && grep -q "^service\.distrib ver\. " "$out"'

run_shown live_run korvane-image check debian-8
check "check: the diverted tools and their links pass" \
	grep -q "^ok    the guest's own invoke-rc.d, update-rc.d and service diverted" "$out"

run_shown live_run korvane-image remove debian-8
check "remove: status 0" test "$rc" -eq 0
for tool in invoke-rc.d update-rc.d service; do
	check "the guest's /usr/sbin/$tool is its own again" \
		eval '[ ! -L "$LIVE_GUEST/usr/sbin/$tool" ] && cmp -s "/usr/sbin/$tool" "$LIVE_GUEST/usr/sbin/$tool" &&
			[ ! -e "$LIVE_GUEST/usr/sbin/$tool.distrib" ]'
done
