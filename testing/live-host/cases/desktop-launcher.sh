# A desktop user who is not root starts a guest application from the
# host's menu: the relay puts the guest's xterm launcher in the menu, the
# user's desktop starts the host's copy (gio launch, as a menu does), and
# an xterm window opens on the user's display (Xvfb), the program running
# in the image as that user with nothing raised.
menu=/usr/share/applications
launcher=$menu/debian-xterm.desktop
user=korvane-desk
uid=4711
display=:7
runtime=/run/user/$uid

live_guest_add_debs xterm
[ -f "$LIVE_GUEST$launcher" ] || live_die "the guest's xterm package has no $launcher"
useradd -R "$LIVE_ROOT" -m -u "$uid" -U -s /bin/sh "$user" || live_die "cannot add the desktop user"
live_boot

check "the relay starts on the image" live_run systemctl start launcher-relayd@debian-8.service
check "and puts the guest's xterm launcher in the host's menu" \
	wait_for 20 grep -qsx 'X-Korvane-Guest-Image=debian-8' "$LIVE_ROOT$launcher"
say "$(grep '^Exec=' "$LIVE_ROOT$launcher")"

# The user's session: the display server, their runtime directory.
check "the user's display server starts" \
	live_run systemd-run --quiet --uid="$user" --unit=korvane-xvfb \
	/usr/bin/Xvfb "$display" -nolisten tcp -screen 0 800x600x24
check "and listens" wait_for 20 live_run test -S "/tmp/.X11-unix/X${display#:}"
live_run install -d -o "$user" -g "$user" -m 0700 "$runtime"

as_user() {
	live_run setpriv --reuid="$uid" --regid="$uid" --init-groups env -i \
		HOME="/home/$user" USER="$user" DISPLAY="$display" XDG_RUNTIME_DIR="$runtime" \
		PATH=/usr/local/bin:/usr/bin:/bin "$@"
}
windows() { live_run env DISPLAY="$display" xdotool search --class xterm; }

check "no xterm window is open yet" eval '[ -z "$(windows)" ]'
say "$user\$ gio launch $launcher"
run_shown as_user gio launch "$launcher"
check "gio launch: status 0" test "$rc" -eq 0
check "an xterm window appears on the user's display" wait_for 30 eval '[ -n "$(windows)" ]'

window=$(windows | head -n 1)
pid=$(live_run env DISPLAY="$display" xdotool getwindowpid "$window" 2>/dev/null)
say "window $window, process ${pid:-unknown}"
status_line() { live_run awk -v k="$1:" '$1 == k { $1 = ""; print substr($0, 2) }' "/proc/$pid/status"; }
same_file() { [ "$(live_run stat -L -c %d:%i "$1")" = "$(live_run stat -L -c %d:%i "$2")" ]; }
check "its process is the image's xterm" \
	eval '[ -n "$pid" ] && same_file "/proc/$pid/exe" "$LIVE_IMAGE/usr/bin/xterm"'
check "running as the user, every ID theirs" \
	eval '[ "$(status_line Uid)" = "$uid $uid $uid $uid" ] && [ "$(status_line Gid)" = "$uid $uid $uid $uid" ]'
check "with no capability and no new privileges" \
	eval '[ "$(status_line CapEff)" = 0000000000000000 ] && [ "$(status_line NoNewPrivs)" = 1 ]'
check "in a root of its own, with the user's home in it" \
	eval '! same_file "/proc/$pid/root/" / && same_file "/proc/$pid/root/home/$user" "/home/$user"'
