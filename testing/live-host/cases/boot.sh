# The harness itself: the container boots, a host unit starts and stops
# under its systemd, and the wrapper runs a guest program inside the image.
live_boot

check "the container's PID 1 is systemd" \
	test "$(live_run cat /proc/1/comm)" = systemd

cat >"$LIVE_ROOT/etc/systemd/system/korvane-probe.service" <<-'UNIT'
	[Service]
	Type=oneshot
	RemainAfterExit=yes
	ExecStart=/bin/sh -c 'echo started >/run/korvane-probe'
	ExecStop=/bin/rm /run/korvane-probe
UNIT
live_run systemctl daemon-reload
check "a host unit starts" live_run systemctl start korvane-probe.service
check "and is active, having run its command" \
	live_run sh -c 'systemctl -q is-active korvane-probe.service && grep -qx started /run/korvane-probe'
check "and stops" live_run sh -c 'systemctl stop korvane-probe.service && test ! -e /run/korvane-probe'

# A file of the guest's that the host's root does not have.
probe="korvane-live $$ $RANDOM"
echo "$probe" >"$LIVE_GUEST/etc/korvane-live-probe"
check "the wrapper runs a guest program on the image's root" \
	test "$(live_run /opt/korvane/bin/hxr_wrapper "$LIVE_IMAGE//bin/cat" cat /etc/korvane-live-probe)" = "$probe"
