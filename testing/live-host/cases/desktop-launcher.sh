# A desktop user who is not root starts the guest's xterm from the host's
# menu, and its window opens on their display.
launcher=/usr/share/applications/debian-xterm.desktop
app_class=XTerm
app_program=/usr/bin/xterm
runs_app_program() { same_file "/proc/$pid/exe" "$LIVE_IMAGE$app_program"; }
live_guest_add_debs xterm
. "$live_repo/testing/live-host/desktop-launcher.sh"
