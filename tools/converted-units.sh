# The scratch root where the built systemd-service-converter turns a guest's
# unit into the host's, shared by tools/verify-converted-units and
# tools/verify-corpus-units. Sourced, in a private mount namespace (as
# root): the converter writes the host's /lib/systemd/system/NAME.service,
# which there is a tmpfs, and the image is a directory on a scratch tmpfs;
# nothing of the machine's changes.

# Runs SCRIPT again with ARGUMENTS in a private mount namespace, unless this
# process is in one already.
converted_units_enter_namespace() { # SCRIPT TOOL-NAME ARGUMENT...
	[ "${KORVANE_IN_NAMESPACE:-}" != 1 ] || return 0
	local script=$1 tool=$2
	shift 2
	[ "$(id -u)" -eq 0 ] || { echo "$tool: needs root" >&2 && exit 1; }
	exec env KORVANE_IN_NAMESPACE=1 unshare --mount --propagation private "$script" "$@"
}

# Mounts the scratch tmpfs and hides what the converter must not touch.
# Leaves the scratch directory in cu_scratch and the image's root in
# cu_image, and takes the programs from BUILD.
converted_units_setup() { # BUILD
	cu_build=$1
	cu_scratch=$(mktemp -d)
	mount -t tmpfs scratch "$cu_scratch" || return 1
	cu_image=$cu_scratch/opt/korvane/images/debian-8
	mkdir -p "$cu_scratch/made" || return 1
	converted_units_new_image || return 1
	# No reload of a systemd that may run this machine.
	if [ -d /run/systemd ]; then mount -t tmpfs run /run/systemd || return 1; fi
}

# An empty image in cu_image (the former one gone) with the converter and
# the helper that its units run.
converted_units_new_image() {
	rm -rf "$cu_image"
	mkdir -p "$cu_image/.korvane/upstart-integration" "$cu_image/lib/systemd/system" "$cu_image/etc" &&
		install -m 0755 "$cu_build/bin/systemd-service-converter" "$cu_image/.korvane/upstart-integration/" &&
		install -m 0755 "$cu_build/bin/guest-exec" "$cu_image/.korvane/guest-exec"
}

# Runs the converter for the image's unit NAME.service (NAME may be a
# template's "base@" or an instance's "base@instance"). Leaves the
# converter's status in cu_status, what it printed in cu_output, and the
# host unit that it made in cu_made: a copy in the scratch directory, or
# empty when it made none.
converted_units_convert() { # NAME
	local name=$1.service
	mount -t tmpfs units /lib/systemd/system || return 1
	cu_status=0
	cu_output=$("$cu_image/.korvane/upstart-integration/systemd-service-converter" "$1" 2>&1) ||
		cu_status=$?
	cu_made=
	if [ -f "/lib/systemd/system/$name" ]; then
		cp "/lib/systemd/system/$name" "$cu_scratch/made/$name" && cu_made=$cu_scratch/made/$name
	fi
	umount /lib/systemd/system
}

# Prints the systemd-analyze report and the unit itself, indented, below a
# FAIL line.
converted_units_show_refused() { # REPORT UNIT-FILE
	sed 's/^/    /' <<<"$1"
	sed 's/^/    | /' "$2"
}

converted_units_teardown() {
	umount /run/systemd 2>/dev/null
	umount "$cu_scratch"
	rmdir "$cu_scratch"
}
