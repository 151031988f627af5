# The steps of tools/walkthrough, sourced by it inside its namespace: the
# guest's demo service and the host's own services, the introduction, and
# the seven steps, each a narration with its checks.

# The last run's output holds every one of the texts.
output_has() {
	local text
	for text in "$@"; do
		grep -qF -- "$text" "$out" || return 1
	done
}
status_is() { [ "$rc" -eq "$1" ]; }
# The last run ended with CODE and its output holds every one of the texts.
answered() { status_is "$1" && output_has "${@:2}"; }

# The lines of a guest log (under the image) that came after a mark.
log_mark() { if [ -e "$1" ]; then wc -l <"$1"; else echo 0; fi; }
log_since() { tail -n +"$(($2 + 1))" "$1" 2>/dev/null; }
# The actions that the guest's demod logged since MARK, one word each.
guest_actions_since() { log_since "$G/var/log/demo.log" "$1" | awk '{ printf "%s ", $2 }'; }
guest_actions_are() { [ "$(guest_actions_since "$1")" = "$2" ]; }

# The clock has passed SECONDS (since the epoch).
clock_past() { [ "$(date +%s)" -gt "$1" ]; }

# --- showing files ------------------------------------------------------

# A file's content, headed by its path as the host side sees it.
show_file() {
	printf '  %s%s%s\n' "$dim" "${1#"$S"}" "$off"
	quote <"$1"
}

# The entries of directories, as the host side sees them.
show_dirs() {
	local d
	for d in "$@"; do
		printf '  %s%s/%s\n' "$dim" "${d#"$S"}" "$off"
		if [ -n "$(ls -A "$d" 2>/dev/null)" ]; then
			(cd "$d" && ls -lA --time-style=+%T | tail -n +2) | quote
		else
			echo "(empty)" | quote
		fi
	done
}

# The rc links of a root: rcN.d/XNNname -> target, one a line.
rc_links() {
	(cd "$1/etc" && find rc?.d -name "[SK][0-9][0-9]$2" -printf '%p -> %l\n' 2>/dev/null | sort)
}

# The three host definitions of the demo service, with inode and
# status-change time to the nanosecond: what a conversion changes.
host_defs() {
	local f
	for f in /etc/init.d/demo /etc/init/demo.conf /lib/systemd/system/demo.service; do
		if [ -e "$S$f" ]; then
			printf '%s %s\n' "$f" "$(stat -c '%i %z' "$S$f")"
		else
			printf '%s (none)\n' "$f"
		fi
	done
}
# Every entry of the host's service directories, with inode and change time.
host_dirs() {
	find "$S/etc/init.d" "$S/etc/init" "$S/lib/systemd/system" -printf '%p %i %C@\n' | sort
}
def_line() { grep "^$2 " <<<"$1"; }
# The definitions at PATH... are the same in the listings BEFORE and AFTER.
def_same() {
	local path
	for path in "${@:3}"; do
		[ "$(def_line "$1" "$path")" = "$(def_line "$2" "$path")" ] || return 1
	done
}
def_changed() { ! def_same "$@"; }

# Every one of the files (host paths) carries the wrap marker.
marked() {
	local f
	for f in "$@"; do
		grep -qF "$GUEST_MARKER" "$S$f" || return 1
	done
}

# process, and logs every action in the guest's /var/log/demo.log.
put_guest_demo() {
	mkdir -p "$G/usr/local/sbin" "$G/etc/init.d" "$G/etc/init" "$G/lib/systemd/system"
	cat >"$G/usr/local/sbin/demod" <<-'EOF'
		#!/bin/sh
		# demod: the walk-through's demo service.
		state=/run/demod.state
		. /etc/os-release
		echo "$(date +%T) $1 uid=$(id -u)" >>/var/log/demo.log
		case "$1" in
		start)	date +%T >$state
			echo "demod: started on $PRETTY_NAME, as an $(uname -m) program" ;;
		stop)	rm -f $state
			echo "demod: stopped on $PRETTY_NAME" ;;
		status)	if [ -e $state ]; then
				echo "demod: running since $(cat $state), on $PRETTY_NAME"
				exit 0
			fi
			echo "demod: not running, on $PRETTY_NAME"
			exit 3 ;;
		*)	echo "usage: demod start|stop|status" >&2
			exit 2 ;;
		esac
	EOF
	cat >"$G/etc/init.d/demo" <<-'EOF'
		#!/bin/sh
		### BEGIN INIT INFO
		# Provides:          demo
		# Required-Start:    $local_fs
		# Required-Stop:     $local_fs
		# Default-Start:     2 3 4 5
		# Default-Stop:      0 1 6
		# Short-Description: walk-through demo service
		### END INIT INFO
		case "$1" in
		start|stop|status) exec /usr/local/sbin/demod "$1" ;;
		restart|force-reload) /usr/local/sbin/demod stop && exec /usr/local/sbin/demod start ;;
		*) echo "Usage: /etc/init.d/demo {start|stop|restart|force-reload|status}" >&2
		   exit 3 ;;
		esac
	EOF
	cat >"$G/etc/init/demo.conf" <<-'EOF'
		description "walk-through demo service"
		start on runlevel [2345]
		stop on runlevel [!2345]
		pre-start exec /usr/local/sbin/demod start
		post-stop exec /usr/local/sbin/demod stop
	EOF
	cat >"$G/lib/systemd/system/demo.service" <<-'EOF'
		[Unit]
		Description=Walk-through demo service

		[Service]
		Type=oneshot
		RemainAfterExit=yes
		ExecStartPre=-/usr/local/sbin/demod status
		ExecStart=/usr/local/sbin/demod start
		ExecStop=/usr/local/sbin/demod stop
		ExecStopPost=-/usr/local/sbin/demod status

		[Install]
		WantedBy=multi-user.target
	EOF
	chmod 0755 "$G/usr/local/sbin/demod" "$G/etc/init.d/demo"
	# A desktop launcher of the guest, already there when the relay
	# daemon starts.
	cat >"$G/usr/share/applications/demo.desktop" <<-'EOF'
		[Desktop Entry]
		Type=Application
		Name=Demo status
		Exec=/usr/local/sbin/demod status
		Terminal=true
	EOF
}

# Two services of the host's own, for the refusals of step 4: hostd, with
# an Upstart job and an init script on the host only, and shared, with an
# init script on each side.
put_host_services() {
	cat >"$S/etc/init/hostd.conf" <<-'EOF'
		description "a service of the host's own"
		exec /bin/sleep infinity
	EOF
	cat >"$S/etc/init.d/hostd" <<-'EOF'
		#!/bin/sh
		echo "hostd: $1 (the host's own script)" | tee -a /var/log/hostd.log
	EOF
	cat >"$S/etc/init.d/shared" <<-'EOF'
		#!/bin/sh
		echo "shared: $1, run by the host's own init script"
	EOF
	cat >"$G/etc/init.d/shared" <<-'EOF'
		#!/bin/sh
		echo "shared: $1, run by the guest's init script"
	EOF
	chmod 0755 "$S/etc/init.d/hostd" "$S/etc/init.d/shared" "$G/etc/init.d/shared"
}

# The switch, set by the administrator's command in the package's

# ---------------------------------------------------------------------
# The walk.

intro() {
	local guest_text wrapper_text about
	if [ -z "$foreign" ]; then
		guest_text="the guest image: the same Debian userland through another overlay,"
		wrapper_text=$(
			cat <<-EOF
				the project's translator, qemu-translator, linked there by the image
				        installer: it runs the guest program in the guest's container, whose
				        root is the image and whose root user is a range of host IDs of its own
			EOF
		)
		about=$(
			cat <<-EOF
				The "Debian 8" guest is built from this machine's own userland, so the guest
				  runs Debian $(. /etc/os-release && echo "$VERSION_ID")'s service, invoke-rc.d and update-rc.d: a real Debian root all the same.
				  (tools/walkthrough --foreign walks on an arm64 guest through QEMU instead.)
			EOF
		)
	else
		guest_text="the guest image: an arm64 Debian root through an overlay,"
		wrapper_text=$(
			cat <<-EOF
				the real translator, qemu-translator, linked there by the image installer:
				        it runs the guest program in the guest's container through QEMU user
				        mode, with a binfmt_misc handler of its own when the host has none
			EOF
		)
		about=$(
			cat <<-EOF
				This is the foreign walk: every guest program, the guest's shell, perl and
				  init scripts included, is an arm64 program that this $(uname -m) machine runs
				  only through the translator. The "Debian 8" guest is an arm64 Debian
				  $(cat "$G/etc/debian_version") (Debian 8 is no longer on the mirrors).
			EOF
		)
	fi
	cat <<-EOF
		${bold}Korvane walk-through${off}

		  A guest image is a Debian root file system in a directory of the host, whose
		  programs run only through the translator wrapper /opt/korvane/bin/hxr_wrapper.
		  This walk-through runs every program of the system on such an image, with
		  Debian's own tools on both sides, and checks what each one does.

		  Everything happens in a private mount namespace on a tmpfs: nothing of this
		  machine's /etc, /opt or /usr changes. The sandbox holds:

		    /
		        the host side: this machine's Debian tools (its /usr through an
		        overlay) and an /etc of its own
		    $image/
		        $guest_text
		        and an /etc of its own with a demo service (an init script, an
		        Upstart job, a systemd unit) and a desktop launcher
		    $fe/
		        the front ends, under the names of Debian's tools, and the
		        converters and cleaners beside them
		    $image/usr/local/sbin/{invoke-rc.d,update-rc.d,service}
		        the route: links to the guest-side svcbridge-route, found on the
		        guest's search path before its own tools; svcbridge-routed on the
		        host side hands each request to the front end of that tool
		    /opt/korvane/bin/hxr_wrapper
		        $wrapper_text

		  $about
	EOF
	if awk '$1 == 0 && $2 != 0 { found = 1 } END { exit !found }' /proc/self/uid_map; then
		say "This run is in a user namespace: root there is user $(awk '$1 == 0 { print $2 }' /proc/self/uid_map) outside."
	fi
	blank
	say "The sandbox, as the host side sees it:"
	show_dirs "$S/opt/korvane/bin" "$G/.korvane/upstart-integration" "$G/usr/local/sbin"
	say "The host programs, installed with cmake --install into the host side's /usr/local:"
	(cd "$S/usr/local" && find . -type f | sed 's|^\.|/usr/local|' | sort) | quote
}

step1() {
	step 1 "delegation off: the guest's own tools"
	say "With DELEGATE_RC_SCRIPTS_AUTOMATICALLY=N in /etc/korvane-guest.conf, a front end runs"
	say "the guest's own tool through the translator wrapper and passes its exit code back."
	show_file "$S/etc/korvane-guest.conf"
	blank
	say "update-rc.d runs as a script of the guest's perl and makes the guest's rc links:"
	guest_tool update-rc.d demo defaults
	check "exit status 0" status_is 0
	rc_links "$G" demo | quote
	check "the guest has S01demo in rc2.d to rc5.d and K01demo in rc0.d, rc1.d, rc6.d" \
		test "$(rc_links "$G" demo | tr '\n' ' ')" = \
		"rc0.d/K01demo -> ../init.d/demo rc1.d/K01demo -> ../init.d/demo rc2.d/S01demo -> ../init.d/demo rc3.d/S01demo -> ../init.d/demo rc4.d/S01demo -> ../init.d/demo rc5.d/S01demo -> ../init.d/demo rc6.d/K01demo -> ../init.d/demo "
	check "the host side got no rc links" test -z "$(rc_links "$S" demo)"
	blank
	say "service runs the guest's init script inside the guest; its exit code comes back:"
	local mark
	mark=$(log_mark "$G/var/log/demo.log")
	guest_tool service demo status
	check "exit status 3 (LSB: not running), the guest script's own" status_is 3
	guest_tool service demo start
	check "exit status 0" status_is 0
	check "the script ran on the guest's root (it reads the guest's /etc/os-release)" \
		output_has "demod: started on the Debian 8 guest image"
	[ -z "$foreign" ] ||
		check "it ran as an aarch64 program, translated" output_has "as an aarch64 program"
	guest_tool invoke-rc.d demo status
	check "invoke-rc.d (the guest's, under its shell) runs it too: running, status 0" \
		answered 0 "demod: running since"
	show_file "$G/var/log/demo.log"
	check "the guest's log has status, start, status" guest_actions_are "$mark" "status start status "
	check "the host side has no demo log: nothing ran there" test ! -e "$S/var/log/demo.log"
	check "no host definition was made" \
		test ! -e "$S/etc/init.d/demo" -a ! -e "$S/etc/init/demo.conf" -a ! -e "$S/lib/systemd/system/demo.service"
	end_step
}

step2() {
	step 2 "delegation on: the guest's service on the host"
	say "With the switch on, a front end brings the host's definitions of the service in"
	say "step with the guest's (converters make host wrappers that carry the wrap marker)"
	say "and hands the unchanged request to the host's own tool."
	set_delegation Y || die "korvane-image delegation on failed"
	show_file "$S/etc/korvane-guest.conf"
	blank
	say "The host's service directories before:"
	show_dirs "$S/etc/init.d" "$S/etc/init" "$S/lib/systemd/system"
	local before after mark
	before=$(host_defs)
	mark=$(log_mark "$G/var/log/demo.log")
	guest_tool service demo restart
	check "exit status 0" status_is 0
	check "the guest's script ran through the wrapper (stop, then start on the guest)" \
		output_has "demod: stopped on the Debian 8 guest image" "demod: started on the Debian 8 guest image"
	check "it ran on the guest's root: its log has stop, start" guest_actions_are "$mark" "stop start "
	check "and not on the host's: the host side has no demo log" test ! -e "$S/var/log/demo.log"
	say "The host's service directories after:"
	show_dirs "$S/etc/init.d" "$S/etc/init" "$S/lib/systemd/system"
	after=$(host_defs)
	show_file "$S/etc/init.d/demo"
	show_file "$S/etc/init/demo.conf"
	check "a host init script, Upstart job and systemd unit were made" \
		test -e "$S/etc/init.d/demo" -a -e "$S/etc/init/demo.conf" -a -e "$S/lib/systemd/system/demo.service"
	check "each carries the wrap marker" marked /etc/init.d/demo /etc/init/demo.conf /lib/systemd/system/demo.service
	say "The administrator's command lists what was made on the host for the image:"
	host /usr/local/sbin/korvane-image list debian-8
	check "korvane-image list names the three, each with its guest original" answered 0 \
		"debian-8	definition	/etc/init.d/demo	original present" \
		"debian-8	definition	/etc/init/demo.conf	original present" \
		"debian-8	definition	/lib/systemd/system/demo.service	original present"
	check "the host script runs the guest's through the wrapper" \
		grep -q "/opt/korvane/bin/hxr_wrapper" "$S/etc/init.d/demo"
	say "The converters' output went to the image's converters log:"
	show_file "$G/upstart-converters.log"
	blank
	say "A second request converts nothing: each host wrapper changed after its guest"
	say "definition did. The host's real invoke-rc.d runs the wrapper this time:"
	before=$after
	guest_tool invoke-rc.d demo status
	after=$(host_defs)
	check "exit status 0: the guest's demo is running" answered 0 "demod: running since"
	check "no host definition changed (same inode, same change time)" test "$before" = "$after"
	blank
	say "Touching the guest's init script makes it newer than its host wrapper, which is"
	say "then made again. The check compares whole seconds, so the walk-through first"
	say "waits for the clock to pass the wrapper's change time."
	local made
	made=$(stat -c %Z "$S/etc/init.d/demo")
	wait_for 3 clock_past "$made"
	printf '  %sguest#%s touch /etc/init.d/demo\n' "$bold" "$off"
	touch "$G/etc/init.d/demo"
	guest_tool service demo status
	after=$(host_defs)
	check "exit status 0" status_is 0
	check "the host init script was made again" def_changed "$before" "$after" /etc/init.d/demo
	check "the Upstart job and the systemd unit were left alone" \
		def_same "$before" "$after" /etc/init/demo.conf /lib/systemd/system/demo.service
	end_step
}

step3() {
	step 3 "update-rc.d with delegation on"
	say "An update-rc.d request runs the guest's own update-rc.d first, then the host-side"
	say "pass; it ends with status 0 instead of calling the host's update-rc.d, whose links"
	say "would mean nothing for a service the guest owns."
	local before after
	before=$(host_defs)
	say "The guest's links before:"
	rc_links "$G" demo | quote
	guest_tool update-rc.d demo disable
	after=$(host_defs)
	check "exit status 0" status_is 0
	say "The guest's links after:"
	rc_links "$G" demo | quote
	check "the guest's update-rc.d ran: rc2.d to rc5.d now hold K01demo" \
		test "$(rc_links "$G" demo | grep -c '/K01demo')" -eq 7
	check "the host-side pass found the host wrappers current: nothing converted" test "$before" = "$after"
	check "the host's update-rc.d did not run: no rc links on the host side" test -z "$(rc_links "$S" demo)"
	blank
	say "The guest tool's own failure does not change that status:"
	guest_tool update-rc.d nosuch defaults
	check "the guest's update-rc.d failed (no such init script) and the status is still 0" \
		answered 0 "update-rc.d: error"
	end_step
}

host_answered_shared() { output_has "run by the host's own init script" && ! output_has "run by the guest's"; }

step4() {
	step 4 "services of the host"
	say "A guest may not drive a service of the host's own. hostd has an Upstart job and an"
	say "init script on the host side only:"
	show_dirs "$S/etc/init.d" "$S/etc/init"
	local before
	before=$(host_dirs)
	guest_tool service hostd stop
	check "refused with status 1" status_is 1
	check "with the host-only message" output_has \
		"You are trying to invoke service *hostd* of the host system from the guest one." \
		"This action is prohibited; please refer to the user guide for more details."
	check "the host's hostd script did not run" test ! -e "$S/var/log/hostd.log"
	check "nothing on the host side changed" test "$before" = "$(host_dirs)"
	blank
	say "shared has an init script on both sides: the request goes on with a warning, and"
	say "the host's own script answers it."
	guest_tool service shared status
	check "status 0" status_is 0
	check "with the both-sides warning" output_has \
		"The service *shared* exists both in host and guest systems." \
		"This configuration is not supported; please refer to the user guide for more details."
	check "the host's own script ran, not the guest's" \
		host_answered_shared
	check "the host's script was not converted" test "$before" = "$(host_dirs)"
	end_step
}

step5() {
	step 5 "the guest's script removed"
	say "When the guest's definition is gone, the cleaner removes its host wrapper, and the"
	say "request goes on to the host's tool, which has no init script of demo to run."
	printf '  %sguest#%s rm /etc/init.d/demo\n' "$bold" "$off"
	rm "$G/etc/init.d/demo"
	guest_tool invoke-rc.d demo stop
	show_dirs "$S/etc/init.d"
	check "the host's init script for demo is gone" test ! -e "$S/etc/init.d/demo"
	check "the Upstart job and the systemd unit stay: the guest still has theirs" \
		test -e "$S/etc/init/demo.conf" -a -e "$S/lib/systemd/system/demo.service"
	check "the converters log says the cleaner removed it" \
		grep -q "guest-service-cleaner: removed /etc/init.d/demo" "$G/upstart-converters.log"
	check "the host's own scripts were left alone" test -e "$S/etc/init.d/hostd" -a -e "$S/etc/init.d/shared"
	end_step
}

relayd_pid=
relayd_log=$scratch/relayd.log
relayd_seen=0

stop_relayd() {
	[ -n "$relayd_pid" ] && kill -TERM "$relayd_pid" 2>/dev/null
}

relayd_watching() { grep -qs '^inotify wd:' /proc/"$relayd_pid"/fdinfo/*; }
# The host's menu has NAME, written whole: the guest's launcher of that
# name and one line more, the mark of a launcher made for the guest.
menu_has() {
	local host=$S/usr/share/applications/$1 guest=$G/usr/share/applications/$1
	[ -e "$host" ] && [ "$(wc -l <"$host")" -eq "$(($(wc -l <"$guest") + 1))" ] &&
		grep -qx 'X-Korvane-Guest-Image=debian-8' "$host"
}
menu_lacks() { [ ! -e "$S/usr/share/applications/$1" ]; }
menu_moved() { menu_lacks "$1" && menu_has "$2"; }

# The daemon's lines since the last call.
# The daemon's new log lines (its standard error: a record line for every
# event of the watch, then what it did), shown as its log, not as the
# walk-through's own words.
relayd_lines() {
	local new
	new=$(tail -n +"$((relayd_seen + 1))" "$relayd_log")
	relayd_seen=$(wc -l <"$relayd_log")
	[ -n "$new" ] || return 0
	printf '  %slauncher-relayd'"'"'s log:%s\n' "$dim" "$off"
	quote <<<"$new"
}

launcher_action() {
	printf '  %sguest#%s %s\n' "$bold" "$off" "$1"
	(cd "$G/usr/share/applications" && eval "$1")
}

step6() {
	step 6 "launcher-relayd on the image"
	say "The relay daemon watches the guest's menu directory and hands every launcher that"
	say "is written, moved in or linked there to the image's launcher converter, which puts"
	say "a marked host copy, its Exec line run through guest-exec, into the host's menu; a launcher"
	say "that leaves goes from the host's menu too."
	printf '  %shost#%s launcher-relayd debian-8 usr/share/applications &\n' "$bold" "$off"
	# Not through host_run: a function in the background runs in a subshell,
	# and $! must be the daemon's own.
	"${in_host[@]}" /usr/bin/env -i "${HOST_ENV[@]}" /usr/local/sbin/launcher-relayd debian-8 \
		usr/share/applications 2>"$relayd_log" &
	relayd_pid=$!
	check "it watches the directory" wait_for 10 relayd_watching

	launcher_action "printf '[Desktop Entry]\nType=Application\nName=Notes\nExec=/usr/bin/editor /root/notes\n' >notes.desktop"
	wait_for 10 menu_has notes.desktop
	relayd_lines
	check "written: the host's menu got notes.desktop" menu_has notes.desktop
	show_file "$S/usr/share/applications/notes.desktop"
	check "its Exec line runs the guest's program through the image's guest-exec" \
		grep -qx "Exec=$image/.korvane/guest-exec /usr/bin/editor /root/notes" \
			"$S/usr/share/applications/notes.desktop"

	launcher_action "ln -s demo.desktop demo-link.desktop"
	wait_for 10 menu_has demo-link.desktop
	relayd_lines
	check "linked: the host's menu got demo-link.desktop" menu_has demo-link.desktop

	launcher_action "mv notes.desktop journal.desktop"
	wait_for 10 menu_moved notes.desktop journal.desktop
	relayd_lines
	check "renamed: notes.desktop left the host's menu, journal.desktop came" \
		menu_moved notes.desktop journal.desktop

	launcher_action "rm journal.desktop"
	wait_for 10 menu_lacks journal.desktop
	relayd_lines
	check "deleted: journal.desktop left the host's menu" menu_lacks journal.desktop
	show_dirs "$G/usr/share/applications" "$S/usr/share/applications"
	check "demo.desktop, there before the daemon started, was left alone" menu_lacks demo.desktop

	say "On SIGTERM the daemon's log ends with the line that says its read of the watch"
	say "was interrupted, as the daemon must report it; then it ends with status 0."
	printf '  %shost#%s kill -TERM %s\n' "$bold" "$off" "$relayd_pid"
	kill -TERM "$relayd_pid"
	wait "$relayd_pid"
	rc=$?
	relayd_pid=
	relayd_lines
	check "it stopped on SIGTERM with status 0" status_is 0
	end_step
}

step7() {
	step 7 "exec-prefixer on the demo unit"
	say "The filter puts a prefix command in front of the command of every ExecStartPre,"
	say "ExecStartPost, ExecStart, ExecReload, ExecStop and ExecStopPost line of a unit,"
	say "after the key's = and any - or blanks. With the image's guest-exec as the prefix,"
	say "each command runs inside the guest through the wrapper; the systemd converter of"
	say "step 2 made the host's unit this way."
	local unit=$G/lib/systemd/system/demo.service
	local prefix="$image/.korvane/guest-exec"
	show_file "$unit"
	printf '  %shost#%s exec-prefixer "%s" <%s\n' "$bold" "$off" "$prefix" "${unit#"$S"}"
	host_run /usr/local/bin/exec-prefixer "$prefix" <"$unit" >"$out" 2>&1
	rc=$?
	quote <"$out"
	printf '  %s%s exit status %s%s\n' "$dim" "$last" "$rc" "$off"
	check "exit status 0" status_is 0
	# The whole unit as the filter must write it, byte for byte.
	local expected
	expected=$(
		cat <<-'EOF'
			[Unit]
			Description=Walk-through demo service

			[Service]
			Type=oneshot
			RemainAfterExit=yes
			ExecStartPre=-/opt/korvane/images/debian-8/.korvane/guest-exec /usr/local/sbin/demod status
			ExecStart=/opt/korvane/images/debian-8/.korvane/guest-exec /usr/local/sbin/demod start
			ExecStop=/opt/korvane/images/debian-8/.korvane/guest-exec /usr/local/sbin/demod stop
			ExecStopPost=-/opt/korvane/images/debian-8/.korvane/guest-exec /usr/local/sbin/demod status

			[Install]
			WantedBy=multi-user.target
		EOF
	)
	check "every Exec line carries the prefix, every other line is unchanged" \
		test "$(cat "$out")" = "$expected"
	check "the host's unit from step 2 has the same Exec lines" \
		test "$(grep '^Exec' "$out")" = "$(grep '^Exec' "$S/lib/systemd/system/demo.service")"
	blank
	say "The rewritten ExecStart, run on the host side as systemd would run it:"
	local start_cmd
	start_cmd=$(sed -n 's/^ExecStart=//p' "$out")
	# shellcheck disable=SC2086 # the unit's command line is split on blanks, as systemd does
	host $start_cmd
	check "exit status 0, and the guest's demod answered" \
		answered 0 "demod: started on the Debian 8 guest image"
	end_step
}

