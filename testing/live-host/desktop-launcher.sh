# The body of the desktop cases, sourced by them once the guest holds an
# application with a window and its launcher: a desktop user who is not
# root starts the application from the host's menu. The relay puts the
# guest's launcher in the menu, the user's desktop starts the host's copy
# (gio launch, as a menu does), and a window of the application opens on
# the user's display (Xvfb), the program running in the image as that
# user with nothing raised.
#
# The case sets launcher (the guest's launcher, a path of the menu),
# app_class (the window's WM_CLASS class), app_program (the guest path of
# the program) and runs_app_program (true when the process $pid runs it).
user=korvane-desk
uid=4711
display=:7
runtime=/run/user/$uid

[ -f "$LIVE_GUEST$launcher" ] || live_die "the guest has no launcher $launcher"
useradd -R "$LIVE_ROOT" -m -u "$uid" -U -s /bin/sh "$user" || live_die "cannot add the desktop user"
live_boot

check "the relay starts on the image" live_run systemctl start launcher-relayd@debian-8.service
check "and puts the guest's launcher in the host's menu" \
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
windows() { live_run env DISPLAY="$display" xdotool search --class "$app_class"; }

check "no window of the application is open yet" eval '[ -z "$(windows)" ]'
say "$user\$ gio launch $launcher"
run_shown as_user gio launch "$launcher"
check "gio launch: status 0" test "$rc" -eq 0
# The arm64 guest's client is a perl program that QEMU emulates: on a busy
# machine its start alone can take half a minute.
check "a window of the application ($app_class) appears on the user's display" wait_for 120 eval '[ -n "$(windows)" ]'

window=$(windows | head -n 1)
pid=$(live_run env DISPLAY="$display" xdotool getwindowpid "$window" 2>/dev/null)
say "window $window, process ${pid:-unknown}"
status_line() { live_run awk -v k="$1:" '$1 == k { $1 = ""; print substr($0, 2) }' "/proc/$pid/status"; }
check "its process is the image's $app_program" eval '[ -n "$pid" ] && runs_app_program'
check "running as the user, every ID theirs" \
	eval '[ "$(status_line Uid)" = "$uid $uid $uid $uid" ] && [ "$(status_line Gid)" = "$uid $uid $uid $uid" ]'
check "with no capability and no new privileges" \
	eval '[ "$(status_line CapEff)" = 0000000000000000 ] && [ "$(status_line NoNewPrivs)" = 1 ]'
check "in a root of its own, with the user's home in it" \
	eval '! same_file "/proc/$pid/root/" / && same_file "/proc/$pid/root/home/$user" "/home/$user"'
