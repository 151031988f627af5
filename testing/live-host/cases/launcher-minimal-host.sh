# A host without a desktop, and so without /usr/share/applications (a
# minimal or server install): the relay's sandboxed unit starts all the
# same, makes the folder, and relays the guest's launchers into it.
menu=/usr/share/applications
unit=launcher-relayd@debian-8.service
path_unit=launcher-relayd@debian-8.path
guest_menu=$LIVE_GUEST$menu
host_menu=$LIVE_ROOT$menu

guest_launcher() {
	printf '[Desktop Entry]\nType=Application\nName=%s\nExec=%s\n' "$1" "$1" \
		>"$LIVE_GUEST/var/tmp/$1.desktop"
	mv "$LIVE_GUEST/var/tmp/$1.desktop" "$guest_menu/$1.desktop"
}
marked() { grep -qsx 'X-Korvane-Guest-Image=debian-8' "$host_menu/$1"; }
state() { live_run systemctl show -P ActiveState "$1"; }

rm -rf "$host_menu" "$guest_menu"
mkdir -p "$guest_menu" "$LIVE_GUEST/var/tmp"
guest_launcher first

live_boot
check "the host has no menu folder" test ! -e "$host_menu"
check "systemctl enable --now starts the relay" live_run systemctl enable --now "$unit"
check "which runs" test "$(state "$unit")" = active
check "the host's menu folder is there now, root's, mode 0755" \
	test "$(stat -c '%u %a' "$host_menu")" = "0 755"
check "the catch-up relayed the guest's launcher into it" marked first.desktop

say "guest: a launcher comes"
guest_launcher second
check "the daemon relays it" wait_for 20 marked second.desktop
check "the relay still runs" test "$(state "$unit")" = active
check "and its path unit did not fail" test "$(state "$path_unit")" = active

if [ "$checks_failed" -ne 0 ]; then
	say "the unit's journal:"
	live_run journalctl -q -u "$unit" -u "$path_unit" --no-pager | tail -n 40 | quote
fi
