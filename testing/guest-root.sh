# The guest root and its checks, sourced by tools/walkthrough and
# testing/live-host/lib.sh: both lay a host root and a guest image at
# /opt/korvane/images/debian-8 from this machine's own system, install the
# product into them, set the delegation switch, make a guest program call
# Debian's service tools, and check what came of it.
#
# The harness that sources it sets:
#
#   in_host    the command that runs a command in the host side's root
#              (a chroot, a pivot_root, or nsenter into a booted container);
#              it must exec the command, so that $! of one started in the
#              background is its own
#   out        the file that run_shown leaves a command's output in
#
# and may set the marks of the narration: check_ok, check_bad, bar, last,
# bold, dim, off (plain text by default).
#
# After each run_shown (guest_tool, guest_tool_as, guest_shell) the output
# is in $out and the exit status in $rc. Every failed check adds one to
# checks_failed and names the file and line of the check.

GUEST_IMAGE=/opt/korvane/images/debian-8
GUEST_FE=$GUEST_IMAGE/.korvane/upstart-integration
GUEST_MARKER=__WRAPPED_FOR_KORVANE_GUEST_debian-8
HOST_ENV=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb)

guest_root_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
checks_failed=0
rc=0
: "${check_ok:=ok   }" "${check_bad:=FAIL }" "${bar:=|}" "${last:=\`-}"
: "${bold:=}" "${dim:=}" "${off:=}"

# --- checks and narration -------------------------------------------------

say() { printf '  %s\n' "$@"; }

# check TEXT CMD... : the command's success is the check.
check() {
	local what=$1
	shift
	if "$@"; then
		printf '  %s %s\n' "$check_ok" "$what"
	else
		printf '  %s %s  (%s:%s)\n' "$check_bad" "$what" "${BASH_SOURCE[1]#"$guest_root_repo/"}" "${BASH_LINENO[0]}"
		checks_failed=$((checks_failed + 1))
	fi
}

# Polls CMD every 0.1 s for at most SECONDS; CMD's last status.
wait_for() {
	local seconds=$1 i
	shift
	for ((i = 0; i < seconds * 10; i++)); do
		"$@" && return 0
		sleep 0.1
	done
	"$@"
}

quote() { sed "s/^/  $dim$bar$off /"; }

# Runs a command, shows its output (standard output and error, as they
# came) and its exit status; leaves the output in $out, the status in $rc.
run_shown() {
	"$@" >"$out" 2>&1 </dev/null
	rc=$?
	quote <"$out"
	printf '  %s%s exit status %s%s\n' "$dim" "$last" "$rc" "$off"
}

# --- the host side and the guest's calls ------------------------------------

# A command in the host side's root, with a clean environment.
host_run() { "${in_host[@]}" /usr/bin/env -i "${HOST_ENV[@]}" "$@"; }

# A guest program's call of one of Debian's service tools: a shell inside
# the guest, started through the translator wrapper, runs the tool by name;
# the guest's search path finds the route's link in /usr/local/sbin, and
# the route's daemon runs the front end of that tool on the host side.
guest_tool() {
	printf '  %sguest#%s %s   %s(by the route to %s/%s)%s\n' "$bold" "$off" "$*" "$dim" "$GUEST_FE" "$1" "$off"
	run_shown host_run /opt/korvane/bin/hxr_wrapper "$GUEST_IMAGE/bin/sh" sh -c '"$0" "$@"' "$@"
}

# The same, with the guest's shell running as the guest's user and group
# UID, no others.
guest_tool_as() {
	local user=$1
	shift
	printf '  %sguest(%s)$%s %s\n' "$bold" "$user" "$off" "$*"
	run_shown host_run /opt/korvane/bin/hxr_wrapper "$GUEST_IMAGE/usr/bin/setpriv" setpriv \
		--reuid="$user" --regid="$user" --clear-groups sh -c '"$0" "$@"' "$@"
}

# A shell command inside the guest as root, as the administrator runs one:
# by korvane-image shell, through the wrapper.
guest_shell() {
	printf '  %sguest#%s %s\n' "$bold" "$off" "$1"
	run_shown host_run korvane-image shell "${GUEST_IMAGE##*/}" -- sh -c "$1"
}

# The delegation switch Y or N, set by the administrator's command in the
# host's /etc/korvane-guest.conf.
set_delegation() {
	local word=off
	[ "$1" = Y ] && word=on
	host_run korvane-image delegation "$word" >/dev/null
}

# --- roots made of this machine's system ------------------------------------

# An overlay of this machine's directory LOWER at TARGET, its upper and
# work layers in the directory LAYERS, so that the machine's stays as it is.
roots_overlay() { # LOWER TARGET LAYERS
	local lower=$1 target=$2 layers=$3
	mkdir -p "$layers/upper" "$layers/work" "$target" || return 1
	mount -t overlay overlay -o "lowerdir=$lower,upperdir=$layers/upper,workdir=$layers/work" "$target"
}

# The links of a merged /usr (bin -> usr/bin, ...) in ROOT as this machine
# has them; a directory that is not a link is bound read-only instead.
roots_usr_links() { # ROOT
	local root=$1 d
	for d in bin sbin lib lib32 lib64 libx32; do
		if [ -L "/$d" ]; then
			ln -s "$(readlink "/$d")" "$root/$d"
		elif [ -d "/$d" ]; then
			mkdir -p "$root/$d" && mount --rbind -o ro "/$d" "$root/$d"
		fi
	done
}

# The skeleton of a root beside its /usr: the directories, a /tmp for all,
# /var/run as a link, this machine's users and groups, and a host name.
roots_skeleton() { # ROOT HOSTNAME
	local root=$1 d
	for d in etc/init.d etc/init etc/default opt run var/log var/lib var/spool tmp proc dev sys srv root; do
		mkdir -p "$root/$d" || return 1
	done
	chmod 1777 "$root/tmp"
	ln -s ../run "$root/var/run"
	cp /etc/passwd /etc/group "$root/etc/" || return 1
	[ ! -e /etc/nsswitch.conf ] || cp /etc/nsswitch.conf "$root/etc/" || return 1
	echo "$2" >"$root/etc/hostname"
}

# The guest's /etc/os-release: the Debian 8 guest image, and what it was
# built from.
guest_os_release() { # GUEST BUILT_FROM
	rm -f "$1/etc/os-release"
	cat >"$1/etc/os-release" <<-EOF
		PRETTY_NAME="the Debian 8 guest image ($2)"
		NAME="Debian GNU/Linux"
		VERSION_ID="8"
		ID=debian
	EOF
}

guest_built_here() { echo "built from this machine's $(. /etc/os-release && echo "$PRETTY_NAME") userland"; }

# A guest made from this machine's userland at GUEST: its /usr through an
# overlay whose layers go in LAYERS, an /etc of its own with empty runlevel
# directories that names it Debian 8, and empty /var, /run and /tmp.
# The first host ID of the range that korvane-image gives the only image of
# a host: the guest's IDs 0..65535 are the host's GUEST_FIRST_ID+N.
GUEST_FIRST_ID=1879048192

# LOWER seen at TARGET through an overlay as roots_overlay does, with the
# owners of LOWER shifted into the guest's range by IDMAP_BIND (the built
# testing/idmap-bind): the files are the guest's as in an image that
# korvane-image shifted, and the machine's own stay as they are.
roots_overlay_shifted() { # IDMAP_BIND LOWER TARGET LAYERS
	local bind=$1 lower=$2 target=$3 layers=$4
	mkdir -p "$layers/lower" "$layers/upper" "$layers/work" "$target" || return 1
	# The overlay's top folder takes its owner from the upper layer's.
	chown "$GUEST_FIRST_ID:$GUEST_FIRST_ID" "$layers/upper" || return 1
	"$bind" "$GUEST_FIRST_ID" "$lower" "$layers/lower" || return 1
	mount -t overlay overlay -o "lowerdir=$layers/lower,upperdir=$layers/upper,workdir=$layers/work" "$target"
}

# A guest image from this machine's userland. With IDMAP_BIND, its /usr
# belongs to the guest's range of IDs (for the translator's container).
guest_make() { # GUEST LAYERS [IDMAP_BIND]
	local guest=$1 d
	if [ -n "${3:-}" ]; then
		roots_overlay_shifted "$3" /usr "$guest/usr" "$2" || return 1
	else
		roots_overlay /usr "$guest/usr" "$2" || return 1
	fi
	roots_usr_links "$guest"
	roots_skeleton "$guest" debian-8 || return 1
	for d in 0 1 2 3 4 5 6 S; do
		mkdir -p "$guest/etc/rc$d.d" || return 1
	done
	guest_os_release "$guest" "$(guest_built_here)"
}

# --- the install steps --------------------------------------------------------

# The product of the build folder BUILD, installed as an integrator installs
# it under PREFIX into ROOT; its output in LOG, shown when it fails.
product_install() { # ROOT BUILD PREFIX LOG
	DESTDIR=$1 cmake --install "$2" --prefix "$3" >"$4" 2>&1 || {
		cat "$4" >&2
		return 1
	}
}

# The front ends, converters, cleaners and guest-exec, and the route's
# links in the guest, put into the image by the installed administrator's
# command on the host side, as an administrator would; its output in LOG.
image_install() { # LOG [OPTION...]
	local log=$1
	shift
	host_run korvane-image install debian-8 "$@" >"$log" 2>&1 || {
		cat "$log" >&2
		return 1
	}
}
