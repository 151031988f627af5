# An arm64 guest under the live host, delegation on, the real translator
# (qemu-translator) as the wrapper: a guest's `service armd start` makes the
# host unit of the guest's arm64 daemon, and the host's systemd runs it
# through the translator; a guest launcher reaches the host's menu and its
# Exec line runs the arm64 program.
#
live_guest_foreign

# The guest's daemon: a systemd unit whose program notes the machine it
# runs on and then waits, as the same process, to be stopped.
G=$LIVE_GUEST
mkdir -p "$G/usr/local/sbin" "$G/usr/lib/systemd/system" "$G/usr/share/applications"
printf '%s\n' '#!/bin/sh' 'uname -m >/run/armd.machine' 'exec sleep 100000' >"$G/usr/local/sbin/armd"
chmod 0755 "$G/usr/local/sbin/armd"
printf '%s\n' '[Unit]' 'Description=an arm64 daemon of the guest' '' '[Service]' \
	'ExecStart=/usr/local/sbin/armd' '' '[Install]' 'WantedBy=multi-user.target' \
	>"$G/usr/lib/systemd/system/armd.service"
set_delegation Y || live_die "cannot set the delegation switch"
live_boot

guest_arch() { live_run /opt/korvane/bin/hxr_wrapper "$LIVE_IMAGE/usr/bin/dpkg" dpkg --print-architecture; }
check "the guest's programs are arm64: its dpkg says so through the wrapper" \
	test "$(guest_arch)" = arm64

guest_tool service armd start
check "service armd start: status 0" test "$rc" -eq 0
check "the host unit was made for the guest" \
	grep -q "$LIVE_MARKER" "$LIVE_ROOT/lib/systemd/system/armd.service"
say "$(grep '^ExecStart' "$LIVE_ROOT/lib/systemd/system/armd.service")"
check "the host's systemd runs it" wait_for 20 live_run systemctl -q is-active armd.service
main_pid=$(live_run systemctl show -p MainPID --value armd.service)
main_cmdline() { live_run cat "/proc/$main_pid/cmdline" | tr '\0' ' '; }
# The daemon's script execs the guest's sleep, in the same process.
sleeping() { [[ $(main_cmdline) == *"sleep 100000 " ]]; }
check "its main process becomes the guest's sleep" wait_for 20 sleeping
main_exe=$(live_run readlink "/proc/$main_pid/exe")
say "MainPID $main_pid: exe $main_exe, cmdline: $(main_cmdline)"
check "an aarch64 program run by QEMU" eval '[[ $main_exe == */qemu-aarch64* ]]'
check "which noted the machine it runs on: aarch64" \
	wait_for 10 grep -qx aarch64 "$G/run/armd.machine"
guest_tool service armd stop
check "service armd stop: status 0" test "$rc" -eq 0
check "and the unit is no longer active" eval '! live_run systemctl -q is-active armd.service'

# The daemon as a transient unit of the host's systemd: the template unit
# names the daemon by the prefix the build folder was configured with,
# which need not be the /usr it is installed to here.
check "the launcher relay starts on the image" \
	live_run systemd-run --quiet --unit=korvane-relay /usr/sbin/launcher-relayd debian-8 usr/share/applications
relay_watching() {
	local pid
	pid=$(live_run systemctl show -p MainPID --value korvane-relay.service)
	[ "${pid:-0}" -ne 0 ] && live_run sh -c "grep -qs '^inotify wd:' /proc/$pid/fdinfo/*"
}
check "and watches the guest's menu" wait_for 20 relay_watching
printf '%s\n' '[Desktop Entry]' 'Type=Application' 'Name=Arm tool' 'Exec=/usr/bin/uname -m' \
	>"$G/usr/share/applications/armtool.desktop"
menu=$LIVE_ROOT/usr/share/applications/armtool.desktop
check "the guest's launcher reaches the host's menu" wait_for 20 grep -qs '^Exec=' "$menu"
exec_line=$(sed -n 's/^Exec=//p' "$menu" 2>/dev/null)
say "Exec=$exec_line"
check "and its Exec line, run on the host, runs the arm64 program" \
	test "$(live_run sh -c "$exec_line")" = aarch64
# A desktop user's start of it: the translator's road for a caller who is
# not root, QEMU's handler registered in the caller's own user namespace
# where the host has none.
as_user() { live_run setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
check "and run by a user who is not root, too, as that user" \
	test "$(as_user sh -c "$exec_line; /opt/korvane/images/debian-8/.korvane/guest-exec id -u")" = "aarch64
65534"
