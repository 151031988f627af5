# The launcher relay daemon under the container's systemd, from the
# installed, sandboxed unit: it relays the launcher of a real Debian
# package that the guest installs, removes it when the guest removes it,
# and leaves a launcher of the host's own alone.
menu=/usr/share/applications
unit=launcher-relayd@debian-8.service
guest_menu=$LIVE_GUEST$menu
aside=$LIVE_GUEST/var/tmp/launchers # where the packages' launchers wait

# htop's and mc's packages, unpacked into the image (with the libraries of
# htop's that the guest, made from this machine's userland, lacks); their
# launchers are kept aside, to come into the guest's menu once the daemon
# watches it.
live_guest_add_debs htop libnl-3-200 libnl-genl-3-200 mc
mkdir -p "$aside"
mv "$guest_menu/htop.desktop" "$guest_menu/mc.desktop" "$aside/" ||
	live_die "the packages hold no htop.desktop and mc.desktop"
# The host has an mc launcher of its own, and none of htop.
host_mc="[Desktop Entry]
Type=Application
Name=Midnight Commander (the host's)
Exec=mc
"
rm -f "$LIVE_ROOT$menu/htop.desktop"
printf '%s' "$host_mc" >"$LIVE_ROOT$menu/mc.desktop"

live_boot

check "the installed unit is the one systemd loads" \
	live_run sh -c 'test "$(systemctl show -p FragmentPath --value "$1")" -ef /usr/lib/systemd/system/launcher-relayd@.service' sh "$unit"
check "systemctl enable --now starts it" live_run systemctl enable --now "$unit"
daemon_watches() {
	local pid
	pid=$(live_run systemctl show -p MainPID --value "$unit")
	[ -n "$pid" ] && [ "$pid" != 0 ] && live_run sh -c 'grep -qs "^inotify wd:" /proc/$1/fdinfo/*' sh "$pid"
}
check "the daemon watches the guest's menu" wait_for 20 daemon_watches

host_has() { live_run grep -qsx "X-Korvane-Guest-Image=debian-8" "$menu/$1"; }
host_lacks() { live_run test ! -e "$menu/$1"; }
host_mc_unchanged() { [ "$(cat "$LIVE_ROOT$menu/mc.desktop")" = "${host_mc%$'\n'}" ]; }
journal_says() { live_run journalctl -q -u "$unit" --no-pager | grep -qF -- "$1"; }

say "guest: htop's launcher comes into /usr/share/applications"
mv "$aside/htop.desktop" "$guest_menu/htop.desktop"
check "the host's menu gets a marked copy" wait_for 20 host_has htop.desktop
check "which desktop-file-validate passes" live_run desktop-file-validate "$menu/htop.desktop"
exec_line=$(sed -n 's/^Exec=//p' "$LIVE_ROOT$menu/htop.desktop")
say "Exec=$exec_line"
check "its Exec names the image's guest-exec and the guest's htop" \
	test "$exec_line" = "$LIVE_IMAGE/.korvane/guest-exec htop"
if [ -x "$LIVE_GUEST/.korvane/guest-exec" ]; then
	# The launcher's own command, asked only for its version.
	check "and that command runs the guest's htop" \
		eval 'live_run sh -c "$exec_line --version" | grep -q "^htop "'
else
	say "(the product has no guest-exec yet: the Exec line is checked, not run)"
fi

say "guest: mc's launcher comes in, the host has its own of that name"
mv "$aside/mc.desktop" "$guest_menu/mc.desktop"
check "the converter leaves the host's own alone, and says so" \
	wait_for 20 journal_says "$menu/mc.desktop: not a launcher made for a guest (no X-Korvane-Guest-Image key): left alone"
check "the host's mc.desktop is unchanged" host_mc_unchanged

say "guest: both launchers go"
rm "$guest_menu/htop.desktop" "$guest_menu/mc.desktop"
check "the host's copy of htop's goes too" wait_for 20 host_lacks htop.desktop
check "the daemon leaves the host's own mc.desktop, and says so" \
	wait_for 20 journal_says "leaving $menu/mc.desktop alone: not a launcher made for a guest"
check "which is still there, unchanged" host_mc_unchanged
# The daemon's line for each change the kernel reported came before the
# line just seen, on the same stream: the journal kept none of them.
check "the journal holds the daemon's messages, not its debugging lines" \
	eval '! journal_says "inotify : "'

check "systemctl stop stops it" live_run systemctl stop "$unit"
check "the daemon ended with status 0" \
	test "$(live_run systemctl show -p ExecMainStatus --value "$unit")" = 0
check "and the unit with success" \
	test "$(live_run systemctl show -p Result --value "$unit")" = success

if [ "$checks_failed" -ne 0 ]; then
	say "the unit's journal:"
	live_run journalctl -q -u "$unit" --no-pager | tail -n 40 | quote
fi
