# What the guide tells the administrator for a guest service that has only
# an init script: the host's copy of it runs through systemd's SysV
# generator, where `systemctl enable --now` goes to the host's own
# update-rc.d and starts nothing, and `systemctl start` starts it. The
# runlevel links that enable made go with the host's copy when korvane-image
# takes it away.
cat >"$LIVE_GUEST/etc/init.d/korvane-sysv" <<-'EOF'
	#!/bin/sh
	### BEGIN INIT INFO
	# Provides:          korvane-sysv
	# Required-Start:    $remote_fs
	# Required-Stop:     $remote_fs
	# Default-Start:     2 3 4 5
	# Default-Stop:      0 1 6
	# Short-Description: a daemon with only an init script
	### END INIT INFO
	case "$1" in
	start) start-stop-daemon --start --background --make-pidfile \
		--pidfile /run/korvane-sysv.pid --exec /bin/sleep -- 100000 ;;
	stop) start-stop-daemon --stop --pidfile /run/korvane-sysv.pid --remove-pidfile --retry 5 ;;
	status) start-stop-daemon --status --pidfile /run/korvane-sysv.pid ;;
	*) echo "Usage: $0 {start|stop|status}" >&2; exit 3 ;;
	esac
EOF
chmod 0755 "$LIVE_GUEST/etc/init.d/korvane-sysv"
set_delegation Y || live_die "cannot set the delegation switch"
live_boot

state() { live_run systemctl show -P ActiveState korvane-sysv.service; }
is() { [ "$(state)" = "$1" ]; }

guest_tool update-rc.d korvane-sysv defaults
check "the guest's update-rc.d: status 0" test "$rc" -eq 0
check "the host has its copy of the init script" grep -q "$LIVE_MARKER" "$LIVE_ROOT/etc/init.d/korvane-sysv"
live_run systemctl daemon-reload

printf '  # systemctl enable --now korvane-sysv.service\n'
run_shown live_run systemctl enable --now korvane-sysv.service
check "systemctl enable --now: status 0" test "$rc" -eq 0
check "it went to the host's update-rc.d, which wrote runlevel links" \
	test -L "$LIVE_ROOT/etc/rc2.d/S01korvane-sysv"
check "and started nothing" is inactive

printf '  # systemctl start korvane-sysv.service\n'
run_shown live_run systemctl start korvane-sysv.service
check "systemctl start: status 0" test "$rc" -eq 0
check "the host's systemd runs the guest's daemon" wait_for 10 is active

run_shown live_run korvane-image remove debian-8 --clean-host
check "remove --clean-host: status 0" test "$rc" -eq 0
check "the daemon no longer runs" wait_for 10 is inactive
check "no runlevel link of it stays" \
	test -z "$(find "$LIVE_ROOT"/etc/rc?.d -name '*korvane-sysv' 2>/dev/null)"
