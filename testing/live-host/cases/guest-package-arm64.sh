# The guest-package case on the arm64 guest, under the project's
# translator over QEMU user mode.
live_guest_foreign --setuid
. "$live_repo/testing/live-host/guest-package.sh"
