# A guest daemon that has only a SysV init script (HPA's tftpd), driven from
# inside the guest through the bridge with delegation on: the host's own
# service and invoke-rc.d run it through systemd's SysV generator, and
# update-rc.d keeps the guest's links while the host's script carries what
# the host's own update-rc.d needs.
live_guest_add_debs tftpd-hpa libwrap0
rm -f "$LIVE_ROOT/etc/init.d/tftpd-hpa"
# What the package's maintainer scripts make, where they did not run.
if ! grep -q '^tftp:' "$LIVE_GUEST/etc/passwd"; then
	echo 'tftp:x:150:150:tftp daemon:/srv/tftp:/usr/sbin/nologin' >>"$LIVE_GUEST/etc/passwd"
	echo 'tftp:x:150:' >>"$LIVE_GUEST/etc/group"
fi
mkdir -p "$LIVE_GUEST/srv/tftp"
cat >"$LIVE_GUEST/etc/default/tftpd-hpa" <<-'CONF'
	TFTP_USERNAME="tftp"
	TFTP_DIRECTORY="/srv/tftp"
	TFTP_ADDRESS=":69"
	TFTP_OPTIONS="--secure"
CONF
set_delegation Y || live_die "cannot set the delegation switch"
live_boot

script=/etc/init.d/tftpd-hpa
tftpd_is() { [ "$(live_run systemctl show -P ActiveState tftpd-hpa.service)" = "$1" ]; }
# The daemon's processes: at least one, each the guest's in.tftpd with the
# image as its root.
daemon_in_image() {
	local pids pid
	pids=$(live_run pgrep -x in.tftpd) || return 1
	for pid in $pids; do
		live_contained "$pid" && same_file "/proc/$pid/exe" "$LIVE_IMAGE/usr/sbin/in.tftpd" || return 1
	done
}
no_daemon() { ! live_run pgrep -x in.tftpd >/dev/null; }
# The rc links of a root for tftpd-hpa, one "rcN.d/XNN" a line, sorted.
rc_links() { (cd "$1/etc" && find rc?.d -name '[SK][0-9][0-9]tftpd-hpa' | sed 's/tftpd-hpa$//' | sort | tr '\n' ' '); }
guest_links() { rc_links "$LIVE_GUEST"; }
host_links() { rc_links "$LIVE_ROOT"; }
defaults='rc0.d/K01 rc1.d/K01 rc2.d/S01 rc3.d/S01 rc4.d/S01 rc5.d/S01 rc6.d/K01 '

guest_tool service tftpd-hpa start
check "service tftpd-hpa start: status 0" test "$rc" -eq 0
check "the host init script was made, with the wrap marker" grep -q "$LIVE_MARKER" "$LIVE_ROOT$script"
say "the host init script $script:"
quote <"$LIVE_ROOT$script"
check "and with the guest script's LSB header" \
	grep -qx '# Default-Start:[[:space:]]*2 3 4 5' "$LIVE_ROOT$script"
check "the host's systemd runs it as a unit of its SysV generator" \
	eval '[ "$(live_run systemctl show -P SourcePath tftpd-hpa.service)" = "$script" ] && tftpd_is active'
check "the daemon is the guest's in.tftpd, with the image as its root" wait_for 5 daemon_in_image

guest_tool invoke-rc.d tftpd-hpa stop
check "invoke-rc.d tftpd-hpa stop: status 0" test "$rc" -eq 0
check "the unit stopped" tftpd_is inactive
check "and the daemon with it" wait_for 5 no_daemon

guest_tool update-rc.d tftpd-hpa defaults
check "update-rc.d tftpd-hpa defaults: status 0" test "$rc" -eq 0
check "the guest got its rc links" test "$(guest_links)" = "$defaults"
check "the host's own update-rc.d did not run: no host links" test -z "$(host_links)"

say "host# update-rc.d tftpd-hpa defaults"
check "the host's own update-rc.d enables the host script from its LSB header" \
	eval 'live_run update-rc.d tftpd-hpa defaults && [ "$(host_links)" = "$defaults" ] &&
		live_run systemctl -q is-enabled tftpd-hpa.service'
guest_tool invoke-rc.d tftpd-hpa start
check "now invoke-rc.d tftpd-hpa start starts it: status 0" test "$rc" -eq 0
check "it runs, the guest's in.tftpd" eval 'tftpd_is active && wait_for 5 daemon_in_image'
guest_tool invoke-rc.d tftpd-hpa stop
check "and stops again" eval 'tftpd_is inactive && wait_for 5 no_daemon'

guest_tool update-rc.d -f tftpd-hpa remove
check "update-rc.d -f tftpd-hpa remove: status 0" test "$rc" -eq 0
check "the guest's rc links are gone" test -z "$(guest_links)"
check "the host's script stays: the guest still has its own" grep -q "$LIVE_MARKER" "$LIVE_ROOT$script"
say "host# update-rc.d -f tftpd-hpa remove"
check "the host's own update-rc.d disables it again" \
	eval 'live_run update-rc.d -f tftpd-hpa remove && [ -z "$(host_links)" ] &&
		! live_run systemctl -q is-enabled tftpd-hpa.service'
