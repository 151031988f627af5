# A FIFO named *.desktop in the host's menu, which only the host's root
# can put there: update-desktop-database would wait on it for ever. The
# relay goes on relaying, and the menu's MIME cache is still refreshed.
menu=/usr/share/applications
unit=launcher-relayd@debian-8.service
guest_menu=$LIVE_GUEST$menu
host_menu=$LIVE_ROOT$menu

guest_launcher() {
	printf '[Desktop Entry]\nType=Application\nName=%s\nExec=%s %%f\nMimeType=%s;\n' \
		"$1" "$1" "$2" >"$LIVE_GUEST/var/tmp/$1.desktop"
	mv "$LIVE_GUEST/var/tmp/$1.desktop" "$guest_menu/$1.desktop"
}
cache_has() { grep -q -- "$1" "$host_menu/mimeinfo.cache" 2>/dev/null; }
marked() { grep -qsx 'X-Korvane-Guest-Image=debian-8' "$host_menu/$1"; }
refresh_done() {
	[ "$(live_run systemctl show -P ActiveState korvane-menu-refresh.service)" = inactive ] &&
		[ "$(live_run systemctl show -P Result korvane-menu-refresh.service)" = success ]
}

rm -rf "$guest_menu" && mkdir -p "$guest_menu" "$LIVE_GUEST/var/tmp"
mkfifo "$host_menu/korvane-trap.desktop"
guest_launcher first text/x-korvane-first

live_boot
check "systemctl enable --now starts the relay" live_run systemctl enable --now "$unit"
check "its catch-up converted the guest's launcher" marked first.desktop

say "guest: a launcher comes"
guest_launcher second text/x-korvane-second
check "the relay converts it" wait_for 20 marked second.desktop
check "the MIME cache names both" \
	wait_for 30 eval 'cache_has first.desktop && cache_has second.desktop'
check "the refresh ended, and well" wait_for 30 refresh_done
check "the FIFO is still there, untouched" test -p "$host_menu/korvane-trap.desktop"
check "the relay still runs" live_run systemctl is-active -q "$unit"
check "a refresh that hangs even so is bounded in time" \
	test "$(live_run systemctl show -P TimeoutStartUSec korvane-menu-refresh.service)" = 2min

say "guest: the first launcher goes"
rm "$guest_menu/first.desktop"
check "its host copy goes" wait_for 20 test ! -e "$host_menu/first.desktop"
check "and the MIME cache forgets it" \
	wait_for 30 eval '! cache_has first.desktop && cache_has second.desktop'

if [ "$checks_failed" -ne 0 ]; then
	say "the units' journal:"
	live_run journalctl -q -u "$unit" -u korvane-menu-refresh.service --no-pager | tail -n 40 | quote
fi
