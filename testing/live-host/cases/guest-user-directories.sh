# A guest daemon whose unit asks for a user and directories of its own:
# under the host's systemd it runs as the guest's user (whom the host does
# not have), and its state and runtime directories are made inside the
# image, owned by that user, never on the host.
guest_uid=4242 guest_gid=4243
echo "food:x:$guest_uid:$guest_gid:A guest daemon:/var/lib/food:/usr/sbin/nologin" >>"$LIVE_GUEST/etc/passwd"
echo "food:x:$guest_gid:" >>"$LIVE_GUEST/etc/group"
mkdir -p "$LIVE_GUEST/usr/local/sbin"
# The daemon tells who it runs as and where its directories are, then waits.
cat >"$LIVE_GUEST/usr/local/sbin/food" <<'EOF'
#!/bin/sh
{
	echo "uid=$(id -u) gid=$(id -g) user=$USER home=$HOME"
	echo "state=$STATE_DIRECTORY runtime=$RUNTIME_DIRECTORY"
} >"$STATE_DIRECTORY/report"
echo running >"$RUNTIME_DIRECTORY/pid-file-stand-in"
exec sleep 1000
EOF
chmod 0755 "$LIVE_GUEST/usr/local/sbin/food"
cat >"$LIVE_GUEST/lib/systemd/system/food.service" <<'EOF'
[Unit]
Description=A guest daemon with a user and directories of its own
After=network.target

[Service]
User=food
StateDirectory=food
RuntimeDirectory=food
StateDirectoryMode=0750
ExecStart=/usr/local/sbin/food

[Install]
WantedBy=multi-user.target
EOF
set_delegation Y || live_die "cannot set the delegation switch"
live_boot

unit=/lib/systemd/system/food.service
food_is() { [ "$(live_run systemctl show -P ActiveState food.service)" = "$1" ]; }
main_pid() { live_run systemctl show -P MainPID food.service; }
# The daemon's process: the guest's sleep, its root the image, its user
# the guest's food, with no more groups than the guest gives food.
runs_as_guest_user() {
	local pid status
	pid=$(main_pid)
	[ -n "$pid" ] && [ "$pid" != 0 ] || return 1
	status=$(live_run cat "/proc/$pid/status")
	local uid gid
	uid=$(live_guest_id "$guest_uid") gid=$(live_guest_id "$guest_gid")
	live_contained "$pid" &&
		grep -Eq "^Uid:\s+$uid\s+$uid\s+$uid\s+$uid$" <<<"$status" &&
		grep -Eq "^Gid:\s+$gid\s+$gid\s+$gid\s+$gid$" <<<"$status" &&
		grep -Eq "^Groups:\s+$gid\s*$" <<<"$status" &&
		grep -Eq "^CapEff:\s+0+$" <<<"$status"
}
# The daemon's mount namespace is the guest's container: its root is the
# image, and no path in it leads to the host's files.
host_out_of_reach() {
	local pid
	pid=$(main_pid)
	live_run nsenter -t "$pid" -m sh -c "! test -e $LIVE_IMAGE" &&
		[ "$(live_run nsenter -t "$pid" -m cat /etc/hostname)" = "$(cat "$LIVE_GUEST/etc/hostname")" ]
}
owned_by_guest_user() {
	[ "$(stat -c '%u:%g %a' "$1")" = "$(live_guest_id "$guest_uid"):$(live_guest_id "$guest_gid") $2" ]
}

check "the host has no user food" eval '! live_run getent passwd food >/dev/null'
guest_tool service food start
check "service food start: status 0" test "$rc" -eq 0
check "the host unit was made, with the wrap marker" grep -q "$LIVE_MARKER" "$LIVE_ROOT$unit"
check "it names no user of the host's" eval '! grep -Eq "^(User|Group|DynamicUser)=" "$LIVE_ROOT$unit"'
say "the host unit $unit:"
quote <"$LIVE_ROOT$unit"
check "the host's systemd-analyze verify passes it" live_run systemd-analyze verify --man=no "$unit"
check "the host's systemd runs it" wait_for 10 food_is active
check "as the guest's user and group, without capabilities, in the image" wait_for 10 runs_as_guest_user
check "its state directory is in the image, the guest user's, with its mode" \
	wait_for 10 owned_by_guest_user "$LIVE_GUEST/var/lib/food" 750
check "so is its runtime directory" owned_by_guest_user "$LIVE_GUEST/run/food" 755
check "the daemon was told where they are, and who it is" wait_for 10 grep -qx \
	"uid=$guest_uid gid=$guest_gid user=food home=/var/lib/food" "$LIVE_GUEST/var/lib/food/report"
check "with the paths as the guest sees them" grep -qx \
	"state=/var/lib/food runtime=/run/food" "$LIVE_GUEST/var/lib/food/report"
check "the host has no such directories" \
	live_run sh -c '! test -e /var/lib/food && ! test -e /run/food'
check "the host's files are out of its reach, its root the image's" host_out_of_reach

guest_tool service food stop
check "service food stop: status 0" test "$rc" -eq 0
check "the host's systemd stopped it" wait_for 10 food_is inactive
check "its runtime directory went with it, as systemd's own would" \
	wait_for 10 eval '! test -e "$LIVE_GUEST/run/food"'
check "its state stays" test -f "$LIVE_GUEST/var/lib/food/report"
