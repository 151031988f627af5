# The guest's dpkg removes its launcher directory, when it purges the last
# package that has a launcher, and makes it again when one is installed:
# the daemon ends when its watch goes, its unit inactive rather than failed
# (the host does not turn degraded for it), and the relay's path unit
# starts it again once the directory is back, its catch-up filling in. The guest's
# own dpkg, through the translator wrapper, installs and purges a package
# with one launcher, built here.
menu=/usr/share/applications
unit=launcher-relayd@debian-8.service
path_unit=launcher-relayd@debian-8.path
guest_menu=$LIVE_GUEST$menu
host_copy=$LIVE_ROOT$menu/korvane-sample.desktop
pkg=korvane-launcher-sample
deb=/var/tmp/$pkg.deb # in the guest

# The guest's dpkg database, empty: no package owns the launcher folder.
mkdir -p "$LIVE_GUEST/var/lib/dpkg/info" "$LIVE_GUEST/var/lib/dpkg/updates" \
	"$LIVE_GUEST/var/lib/dpkg/triggers" "$LIVE_GUEST/var/tmp"
: >"$LIVE_GUEST/var/lib/dpkg/status"
: >"$LIVE_GUEST/var/lib/dpkg/available"
rm -rf "$guest_menu"

tree=$live_scratch/pkg
mkdir -p "$tree/DEBIAN" "$tree$menu"
cat >"$tree/DEBIAN/control" <<-CONTROL
	Package: $pkg
	Version: 1.0
	Architecture: all
	Maintainer: Korvane tests <tests@korvane.invalid>
	Description: one desktop launcher, for the relay's tests
CONTROL
printf '[Desktop Entry]\nType=Application\nName=Sample\nExec=sample %%f\nMimeType=text/x-korvane-sample;\n' \
	>"$tree$menu/korvane-sample.desktop"
dpkg-deb --root-owner-group --build "$tree" "$LIVE_GUEST$deb" >/dev/null ||
	live_die "cannot build the sample package"

guest_dpkg() {
	say "guest# dpkg $*"
	run_shown live_run /opt/korvane/bin/hxr_wrapper "$LIVE_IMAGE/usr/bin/dpkg" dpkg "$@"
	return $rc
}
state() { live_run systemctl show -P ActiveState "$1"; }
in_state() { [ "$(state "$1")" = "$2" ]; }
marked() { grep -qsx 'X-Korvane-Guest-Image=debian-8' "$host_copy"; }
journal_says() { live_run journalctl -q -u "$unit" --no-pager | grep -qF -- "$1"; }
relay_pid() { live_run systemctl show -P MainPID "$unit"; }

live_boot
check "with no launcher folder in the guest, systemctl enable --now starts nothing yet" \
	eval 'live_run systemctl enable --now "$unit" && [ "$(state "$unit")" = inactive ]'
check "but the relay's path unit waits for the folder" test "$(state "$path_unit")" = active

check "the guest's dpkg installs the package" guest_dpkg -i "$deb"
check "which made the launcher folder" test -d "$guest_menu"
check "the relay starts" wait_for 20 in_state "$unit" active
check "and the launcher reaches the host's menu" wait_for 20 marked

system_state=$(live_run systemctl is-system-running)
check "the guest's dpkg purges the package" guest_dpkg --purge "$pkg"
check "which removed the launcher folder" test ! -e "$guest_menu"
check "the host's copy goes" wait_for 20 test ! -e "$host_copy"
check "the daemon says its watch is gone" \
	wait_for 20 journal_says "the watch on $LIVE_IMAGE$menu is gone"
check "and ends with status 3: the unit is inactive, not failed" \
	wait_for 20 eval '[ "$(state "$unit")" = inactive ] &&
		[ "$(live_run systemctl show -P ExecMainStatus "$unit")" = 3 ] &&
		[ "$(live_run systemctl show -P Result "$unit")" = success ]'
check "no unit of the relay's is among the failed ones" \
	eval '! live_run systemctl list-units --state=failed --plain --no-legend | grep -q launcher-relayd'
check "the host's state is what it was ($system_state)" \
	test "$(live_run systemctl is-system-running)" = "$system_state"
check "the path unit waits for the folder again" test "$(state "$path_unit")" = active
first=$(live_run journalctl -q -u "$unit" --no-pager -o cat | grep -c '^launchers of debian-8 caught up')

check "the guest's dpkg installs the package again" guest_dpkg -i "$deb"
check "the relay starts again" wait_for 20 in_state "$unit" active
check "and the launcher reaches the host's menu within seconds" wait_for 10 marked
check "the relay's start ran the catch-up once more" \
	test "$(live_run journalctl -q -u "$unit" --no-pager -o cat | grep -c '^launchers of debian-8 caught up')" -gt "$first"

say "guest: the launcher changes while the relay runs"
pid=$(relay_pid)
printf '[Desktop Entry]\nType=Application\nName=Sample 2\nExec=sample %%f\n' >"$guest_menu/korvane-sample.desktop"
check "the running daemon relays it" wait_for 20 grep -q '^Name=Sample 2$' "$host_copy"
check "the same daemon" test "$(relay_pid)" = "$pid"

if [ "$checks_failed" -ne 0 ]; then
	say "the unit's journal:"
	live_run journalctl -q -u "$unit" -u "$path_unit" --no-pager | tail -n 40 | quote
fi
