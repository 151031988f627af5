# Sourced by bench/run: a burst of guest launchers through the real
# launcher converter into host menus of two sizes, the menu's MIME cache
# refreshed three ways:
#   each  update-desktop-database after every launcher, as the converter
#         once did itself (the anchor);
#   burst menu-refresh started as korvane-menu-refresh.path starts it: on
#         a change of the menu, with no watch while it runs (an inotifywait
#         loop in the path unit's place; the bench runs no systemd);
#   none  no refresh at all: the converter starts alone.
# The converter is started one launcher at a time, each waited for, as
# launcher-relayd starts it. A burst ends when the MIME cache names every
# launcher of the burst (for none: when the last conversion ended).

echo "== a burst of launchers into host menus of 500 and 2000 launchers"
if [ "$(id -u)" -ne 0 ]; then
	row "launcher burst into a large host menu" "not run: needs root" "" ""
	return 0
fi
korvane_need_packages inotify-tools dash
menu_burst=200
# The programs are held where the tmpfs mounts below hide nothing of them.
menu_bin=$(held menu "$bin/app-launcher-convert" menu-refresh/menu-refresh)
unshare --mount bash -euo pipefail -s "$menu_bin" "$menu_bin/menu-refresh" "$menu_burst" <<'EOS' | tee $data/menu.txt
bin=$1 refresh=$2 burst=$3
mount --make-rprivate /
mount -t tmpfs bench /opt
mount -t tmpfs bench /usr/share/applications
mount -t tmpfs bench /tmp
menu=/usr/share/applications
image=/opt/korvane/images/bench
mkdir -p "$image/.korvane" "$image$menu"
cp "$bin/app-launcher-convert" "$image/.korvane/app-launcher-convert"
convert=$image/.korvane/app-launcher-convert
for ((i = 0; i < burst; i++)); do
	printf '[Desktop Entry]\nType=Application\nName=Guest %d\nExec=guest-%d %%f\nMimeType=application/x-guest-%d;text/plain;\n' \
		$i $i $i >"$image$menu/guest-$i.desktop"
done

now() { date +%s%N; }
# The host's own launchers, as many as asked, and a cache that names them.
host_menu() {
	find "$menu" -mindepth 1 -delete
	for ((i = 0; i < $1; i++)); do
		printf '[Desktop Entry]\nType=Application\nName=Host %d\nExec=host-%d %%f\nMimeType=application/x-host-%d;text/plain;\n' \
			$i $i $i >"$menu/host-$i.desktop"
	done
	update-desktop-database -q "$menu"
}
cache_complete() { [ "$(grep -o 'guest-[0-9]*\.desktop' "$menu/mimeinfo.cache" | sort -u | wc -l)" -eq "$burst" ]; }

one_burst() { # MODE SIZE
	local mode=$1 size=$2 t0 t1 t2 trigger= runs=0 i
	host_menu "$size"
	if [ "$mode" = burst ]; then
		: >/tmp/started
		: >/tmp/ended
		# A process group of its own, to be ended whole.
		setsid bash -c 'while inotifywait -qq -e close_write,attrib,create,delete,moved_from,moved_to,delete_self,move_self "$2"; do
			echo >>/tmp/started
			"$1" "$2" >/dev/null
			echo >>/tmp/ended
		done' trigger "$refresh" "$menu" &
		trigger=$!
		sleep 0.5 # the watch in place
	fi
	t0=$(now)
	for ((i = 0; i < burst; i++)); do
		"$convert" "usr/share/applications/guest-$i.desktop"
		[ "$mode" = each ] && update-desktop-database -q "$menu" && runs=$((runs + 1))
	done
	t1=$(now)
	case $mode in
	burst)
		for ((i = 0; i < 6000; i++)); do
			cache_complete && break
			sleep 0.02
		done
		t1=$(now)
		# Let the refresh that completed the cache end, to count it.
		for ((i = 0; i < 500; i++)); do
			[ "$(wc -l </tmp/started)" = "$(wc -l </tmp/ended)" ] && break
			sleep 0.02
		done
		kill -- -"$trigger" 2>/dev/null || true
		wait "$trigger" 2>/dev/null || true
		runs=$(wc -l </tmp/ended)
		;;
	once)
		"$refresh" "$menu" >/dev/null
		runs=1
		;;
	esac
	t2=$(now)
	[ "$mode" = none ] || cache_complete || { echo "menu-bench: the cache lacks launchers ($mode $size)" >&2; exit 1; }
	# Seconds of the burst, refreshes, seconds of the one refresh (once).
	[ "$mode" = once ] || t2=$t1
	awk -v m="$mode" -v s="$size" -v a="$t0" -v b="$t1" -v c="$t2" -v r="$runs" \
		'BEGIN { printf "menu %s %d %.3f %d %.3f\n", m, s, (c - a) / 1e9, r, (c - b) / 1e9 }'
}

for size in 500 2000; do
	for round in 1 2 3; do
		for mode in each burst once none; do
			one_burst $mode $size
		done
	done
done
EOS

menu_median() { # MODE SIZE [FIELD]: median of the bursts' seconds (or another field)
	awk -v m="$1" -v s="$2" -v f="${3:-4}" '$1 == "menu" && $2 == m && $3 == s { print $f }' $data/menu.txt |
		sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
menu_runs() { awk -v m="$1" -v s="$2" '$1 == "menu" && $2 == m && $3 == s { print $5 }' $data/menu.txt | sort -u | paste -sd/; }
per_launcher() { awk -v t="$1" -v n="$menu_burst" 'BEGIN { printf "%.1f ms", t * 1000 / n }'; }
# What a burst costs beyond its one refresh.
beyond() { awk -v t="$1" -v r="$2" 'BEGIN { printf "%.3f", t - r }'; }
for size in 500 2000; do
	e=$(menu_median each $size) b=$(menu_median burst $size) z=$(menu_median none $size)
	o=$(menu_median once $size) r=$(menu_median once $size 6)
	row "burst of $menu_burst into a menu of $size: refresh on the path unit's road against after each launcher" \
		"$b s against $e s ($(per_launcher "$b") against $(per_launcher "$e") a launcher; refreshes: $(menu_runs burst $size))" \
		"$(ratio "$e" "$b")x" ""
	row "(no refresh; the conversions, then one refresh)" "$z s; $o s, of which the refresh $r s" "" ""
done
b5=$(beyond "$(menu_median burst 500)" "$(menu_median once 500 6)")
b20=$(beyond "$(menu_median burst 2000)" "$(menu_median once 2000 6)")
row "a launcher of the burst beyond its one refresh, menu of 2000 against 500" \
	"$(per_launcher "$b20") against $(per_launcher "$b5")" "$(ratio "$b20" "$b5")" "about 1"
