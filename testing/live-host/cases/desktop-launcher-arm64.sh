# A desktop user who is not root starts an application of the arm64 guest
# from the host's menu, and its window opens on their display. The guest
# has no toolkit: its application is a small X11 client in the guest's
# own perl (korvane-window), which QEMU runs.
live_guest_foreign
launcher=/usr/share/applications/korvane-window.desktop
app_class=KorvaneWindow
app_program=/usr/local/bin/korvane-window
install -D -m 0755 "$live_repo/testing/live-host/korvane-window" "$LIVE_GUEST$app_program"
mkdir -p "$LIVE_GUEST/usr/share/applications"
printf '%s\n' '[Desktop Entry]' 'Type=Application' 'Name=Korvane window' "Exec=$app_program" \
	>"$LIVE_GUEST$launcher"
# QEMU runs the guest's perl: the process's program is the emulator, and
# the script is among its arguments.
runs_app_program() {
	[[ $(live_run readlink "/proc/$pid/exe") == */qemu-aarch64* ]] &&
		live_run sh -c 'tr "\0" "\n" </proc/$1/cmdline' sh "$pid" | grep -qx "$app_program"
}
. "$live_repo/testing/live-host/desktop-launcher.sh"
