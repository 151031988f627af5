# The host's own services stay the host's: through the route from a guest
# shell, with delegation on and the front ends set-user-ID, a request for a
# service that the guest has no definition of while the host has one of
# its own (its journal, its message bus, a unit its administrator made) is
# refused for the guest's root and for an unprivileged guest user, and the
# host's service goes on as it was. And a guest user's search path and
# preloaded library reach no program on the host side.
live_frontends_install --setuid
# A guest without a journal or message bus of its own (the guest made from
# this machine would have this machine's units).
rm -f "$LIVE_GUEST/usr/lib/systemd/system/systemd-journald.service" \
	"$LIVE_GUEST/usr/lib/systemd/system/dbus.service" "$LIVE_GUEST/etc/init.d/dbus"
cat >"$LIVE_ROOT/etc/systemd/system/korvane-hosts-own.service" <<-'EOF'
	[Unit]
	Description=a service of the host's administrator

	[Service]
	ExecStart=/bin/sleep 100000
EOF
# What an unprivileged guest user leaves in the image for the host to run:
# a systemctl of its own and a library that marks where it was loaded.
mkdir -p "$LIVE_GUEST/tmp/korvane-user/bin"
cat >"$LIVE_GUEST/tmp/korvane-user/bin/systemctl" <<-'EOF'
	#!/bin/sh
	echo "$(id -u)" >/tmp/korvane-user-systemctl-ran
EOF
cat >"$live_scratch/preload.c" <<-'EOF'
	#include <stdio.h>
	__attribute__((constructor)) static void mark(void)
	{
		FILE *f = fopen("/tmp/korvane-user-library-loaded", "a");
		if (f)
			fclose(f);
	}
EOF
cc -shared -fPIC -o "$LIVE_GUEST/tmp/korvane-user/preload.so" "$live_scratch/preload.c" ||
	live_die "cannot build the guest user's library"
chmod 0755 "$LIVE_GUEST/tmp/korvane-user/bin/systemctl"
chmod -R a+rX "$LIVE_GUEST/tmp/korvane-user"
set_delegation Y || live_die "cannot set the delegation switch"
live_boot

live_run systemctl start korvane-hosts-own.service || live_die "cannot start the host's own service"
# Each service as the host runs it: its process and the start of this run.
run_of() { live_run systemctl show -P MainPID,InvocationID "$1.service" | tr '\n' ' '; }
declare -A before
for unit in systemd-journald dbus korvane-hosts-own; do
	before[$unit]=$(run_of $unit)
done
log=$LIVE_GUEST/upstart-converters.log

for request in "invoke-rc.d systemd-journald restart" "service dbus stop" \
	"invoke-rc.d korvane-hosts-own stop" "service korvane-hosts-own restart"; do
	# shellcheck disable=SC2086 # the request's words
	set -- $request
	refused="You are trying to invoke service \*$2\* of the host system"
	guest_tool "$@"
	check "$request as the guest's root: refused with status 1" \
		eval '[ "$rc" -eq 1 ] && grep -q "$refused" "$out"'
	guest_tool_as 65534 "$@"
	check "and as an unprivileged guest user" eval '[ "$rc" -eq 1 ] && grep -q "$refused" "$out"'
done
for unit in systemd-journald dbus korvane-hosts-own; do
	check "the host's $unit runs on as before: same process, same run" \
		test "$(run_of $unit)" = "${before[$unit]}"
done
check "nothing was converted for them" test ! -e "$log"

# A request the host's tool gets: a service nobody has, asked by the
# guest user with a search path and a preloaded library of its own.
user_env=(env "PATH=$LIVE_IMAGE/tmp/korvane-user/bin:/usr/local/sbin:/usr/local/bin:/usr/bin:/bin"
	"LD_PRELOAD=$LIVE_IMAGE/tmp/korvane-user/preload.so")
guest_tool_as 65534 "${user_env[@]}" service korvane-nowhere status
check "service korvane-nowhere status reached the host's service: its own answer" \
	eval '[ "$rc" -ne 0 ] && grep -q "korvane-nowhere" "$out"'
# The marks would be in the host's /tmp, outside the image.
check "the guest user's systemctl did not run on the host" \
	live_run test ! -e /tmp/korvane-user-systemctl-ran
check "nor was its library loaded by a host program" \
	live_run test ! -e /tmp/korvane-user-library-loaded
guest_tool "${user_env[@]}" service korvane-nowhere status
check "nor for the guest's root" \
	live_run sh -c '[ ! -e /tmp/korvane-user-systemctl-ran ] && [ ! -e /tmp/korvane-user-library-loaded ]'
