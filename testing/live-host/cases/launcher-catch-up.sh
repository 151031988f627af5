# The relay's catch-up under the container's systemd: launchers that the
# guest adds, changes and removes while launcher-relayd@ is stopped reach
# the host's menu when it starts again, and the menu's MIME cache, which
# korvane-menu-refresh refreshes once for the burst, names no launcher
# that is gone. A daemon that crashes is started again.
menu=/usr/share/applications
unit=launcher-relayd@debian-8.service
guest_menu=$LIVE_GUEST$menu
host_menu=$LIVE_ROOT$menu

# A guest launcher NAME.desktop that opens files of MIME-TYPE.
guest_launcher() {
	printf '[Desktop Entry]\nType=Application\nName=%s\nExec=%s %%f\nMimeType=%s;\n' \
		"$1" "$1" "$2" >"$guest_menu/$1.desktop"
}
# The launchers, by name: the guest's, and the host's marked for the image.
guest_set() { find "$guest_menu" -maxdepth 1 -name '*.desktop' -printf '%f\n' | sort; }
host_set() {
	find "$host_menu" -maxdepth 1 -type f -name '*.desktop' \
		-exec grep -lx 'X-Korvane-Guest-Image=debian-8' {} + | xargs -r -n1 basename | sort
}
in_step() { [ "$(guest_set)" = "$(host_set)" ] && [ -n "$(guest_set)" ]; }
cache_has() { grep -q -- "$1" "$host_menu/mimeinfo.cache" 2>/dev/null; }
cache_lacks() { [ -f "$host_menu/mimeinfo.cache" ] && ! grep -q -- "$1" "$host_menu/mimeinfo.cache"; }
refresh_idle() {
	[ "$(live_run systemctl show -P ActiveState korvane-menu-refresh.service)" != activating ] &&
		[ "$(live_run systemctl show -P Result korvane-menu-refresh.service)" = success ]
}
journal_says() { live_run journalctl -q -u "$unit" --no-pager | grep -qF -- "$1"; }

# The guest's menu holds only the case's launchers.
rm -rf "$guest_menu" && mkdir -p "$guest_menu"
guest_launcher stays text/x-korvane-stays
guest_launcher goes text/x-korvane-goes
guest_launcher changes text/x-korvane-old

live_boot
check "systemctl enable --now starts the relay" live_run systemctl enable --now "$unit"
check "and with it the refresh's watch on the host's menu and the relay's path unit" \
	eval 'live_run systemctl is-active -q korvane-menu-refresh.path &&
		live_run systemctl is-active -q launcher-relayd@debian-8.path'
check "the catch-up at start converted the launchers that were there" in_step
check "the MIME cache names them" wait_for 20 eval 'cache_has stays.desktop && cache_has goes.desktop'

check "systemctl stop stops the relay" live_run systemctl stop "$unit"
check "and its path unit with it" \
	test "$(live_run systemctl is-active launcher-relayd@debian-8.path)" = inactive

say "guest, while no relay runs: one launcher goes, one changes, two come"
rm "$guest_menu/goes.desktop"
guest_launcher changes text/x-korvane-new
guest_launcher added text/x-korvane-added
ln -s /usr/share/korvane-linked.desktop "$guest_menu/linked.desktop"
printf '[Desktop Entry]\nType=Application\nName=L\nExec=l\nMimeType=text/x-korvane-linked;\n' \
	>"$LIVE_GUEST/usr/share/korvane-linked.desktop"
check "nothing started the relay meanwhile" \
	test "$(live_run systemctl is-active "$unit")" = inactive
check "the host's menu lags behind" eval '! in_step'

check "systemctl start starts it again" live_run systemctl start "$unit"
check "the host's menu matches the guest's" in_step
check "the changed launcher was converted again" grep -q 'text/x-korvane-new' "$host_menu/changes.desktop"
check "the launcher that stayed was left as it was" \
	eval '! journal_says "converting launcher stays.desktop: the host copy is older"'
check "the catch-up says what it did" \
	journal_says "launchers of debian-8 caught up: 3 converted, 1 removed, 0 failed"
check "the MIME cache names the new launchers and types" \
	wait_for 20 eval 'cache_has added.desktop && cache_has linked.desktop && cache_has text/x-korvane-new'
check "and no launcher or type that is gone" \
	wait_for 20 eval 'cache_lacks goes.desktop && cache_lacks text/x-korvane-old'
check "the refresh ended well" wait_for 20 refresh_idle

say "guest, with the relay running: one more goes"
rm "$guest_menu/added.desktop"
check "its host copy goes" wait_for 20 test ! -e "$host_menu/added.desktop"
check "and the MIME cache forgets it" wait_for 20 cache_lacks added.desktop

say "the daemon is killed; the guest adds a launcher meanwhile"
main_pid() { live_run systemctl show -P MainPID "$unit"; }
crashed=$(main_pid)
check "systemctl kill -s KILL kills it" live_run systemctl kill -s KILL --kill-whom=main "$unit"
guest_launcher after-crash text/x-korvane-after-crash
restarted() { local pid; pid=$(main_pid); [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$pid" != "$crashed" ]; }
check "its path unit starts the relay again" wait_for 20 restarted
check "and the launcher reaches the host's menu" wait_for 20 in_step

if [ "$checks_failed" -ne 0 ]; then
	say "the units' journal:"
	live_run journalctl -q -u "$unit" -u korvane-menu-refresh.service --no-pager | tail -n 40 | quote
fi
