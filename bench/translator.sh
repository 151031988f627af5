# Sourced by bench/run: a guest program's start (the image's /usr/bin/true)
# through the translator, against the same start by bubblewrap and by
# systemd-nspawn, all alternated in one run:
#   before-root   the translator as released before a desktop user had a
#                 road of their own (revision $KORVANE_BENCH_BEFORE,
#                 built here from this clone's history), run by root;
#   after-root    this tree's translator, run by root;
#   after-user    this tree's translator, run by a user who is not root,
#                 with a home, a runtime directory and a display to share;
#   bwrap-user    bwrap run by the same user, laying out the same root:
#                 the image's top-level entries, /proc, /sys read-only,
#                 /dev, a fresh /tmp and /run, the same three places;
#   nspawn-root   systemd-nspawn run by root on the image;
#   chroot-root   a bare chroot(8) into the image: the floor.
# Each goes through setpriv, which gives it its user and costs them all
# alike. The targets: the user's start, and root's in the guest's
# container, each at most 1.5 times today's (before-root, a bare chroot).

echo "== the translator: a guest program's start, as root and as a user, against bwrap and systemd-nspawn"
if [ "$(id -u)" -ne 0 ]; then
	row "translator start for a user against today's for root" "not run: needs root" "" "at most 1.5x"
	return 0
fi
korvane_need_packages "${KORVANE_BENCH_PEER_PACKAGES[@]}" git

# Today's translator: the tree of that revision, built as this one is.
before_rev=${KORVANE_BENCH_BEFORE:-453eb2e}
before_src=$PWD/$build/translator-before
rm -rf "$before_src" && mkdir -p "$before_src"
git archive "$before_rev" | tar -x -C "$before_src"
cmake -S "$before_src" -B "$before_src/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_TESTS=OFF >/dev/null
cmake --build "$before_src/build" -j"$(nproc)" --target qemu-translator >/dev/null
tr_held=$(held translator "$bin/qemu-translator" "$bin/alternate")
cp "$before_src/build/bin/qemu-translator" "$tr_held/qemu-translator-before"

unshare --mount bash -euo pipefail -s "$tr_held" <<'EOS' | tee $data/translator.txt
held=$1
user=4711
image=/opt/korvane/images/bench
mount --make-rprivate /
for d in /opt /home /tmp /run; do
	mount -t tmpfs -o mode=0755 bench "$d"
done
chmod 1777 /tmp
# The image: this machine's own userland, its top-level links as they are.
mkdir -p "$image"
for entry in /usr /etc /bin /sbin /lib /lib32 /lib64 /libx32; do
	if [ -L "$entry" ]; then
		ln -s "$(readlink "$entry")" "$image$entry"
	elif [ -d "$entry" ]; then
		# Read-only: nothing that runs in the image writes this machine's files.
		mkdir "$image$entry" && mount --bind "$entry" "$image$entry" &&
			mount -o remount,bind,ro "$image$entry"
	fi
done
# The guest's range of host IDs, as korvane-image gives it: the translator
# runs root's guest program as root of a user namespace of that range,
# kept below the fresh /run.
mkdir -m 0755 "$image/.korvane"
echo "1879048192 65536" >"$image/.korvane/id-range"
# The user's session: a home, a runtime directory, a display's sockets.
home=/home/bench runtime=/run/user/$user
mkdir -p "$home" "$runtime" /tmp/.X11-unix
chown "$user:$user" "$home" "$runtime"
chmod 0700 "$runtime"
chmod 1777 /tmp/.X11-unix

as_root=(/usr/bin/setpriv --reuid=0 --regid=0 --clear-groups)
as_user=(/usr/bin/setpriv --reuid=$user --regid=$user --clear-groups)
bwrap=(/usr/bin/bwrap)
for entry in "$image"/*; do
	name=/${entry##*/}
	if [ -L "$entry" ]; then
		bwrap+=(--symlink "$(readlink "$entry")" "$name")
	else
		bwrap+=(--bind "$entry" "$name")
	fi
done
bwrap+=(--bind /proc /proc --ro-bind /sys /sys --dev /dev --tmpfs /tmp --tmpfs /run
	--bind "$home" "$home" --bind "$runtime" "$runtime" --bind /tmp/.X11-unix /tmp/.X11-unix
	/usr/bin/true)
line() { local IFS=$'\t'; printf '%s\t/dev/null\t/dev/null\t%s\n' "$1" "${*:2}"; }
{
	line before-root "${as_root[@]}" "$held/qemu-translator-before" "$image/usr/bin/true" true
	line after-root "${as_root[@]}" "$held/qemu-translator" "$image/usr/bin/true" true
	line after-user "${as_user[@]}" "$held/qemu-translator" "$image/usr/bin/true" true
	line bwrap-user "${as_user[@]}" "${bwrap[@]}"
	# The image's /etc is this machine's, bound: nspawn must not copy its
	# resolv.conf or time zone into it (a copy onto itself empties it).
	line nspawn-root "${as_root[@]}" /usr/bin/systemd-nspawn --quiet --register=no --keep-unit \
		--link-journal=no --resolv-conf=off --timezone=off -D "$image" /usr/bin/true
	line chroot-root "${as_root[@]}" /usr/sbin/chroot "$image" /usr/bin/true
} >"$held/plan"
# Every command must do its job before it is timed.
while IFS=$'\t' read -r name _ _ cmd; do
	IFS=$'\t' read -r -a argv <<<"$cmd"
	HOME=$home XDG_RUNTIME_DIR=$runtime DISPLAY=:0 "${argv[@]}" >/dev/null 2>&1 ||
		{ echo "translator bench: $name does not run: ${argv[*]}" >&2; exit 1; }
done <"$held/plan"
HOME=$home XDG_RUNTIME_DIR=$runtime DISPLAY=:0 "$held/alternate" "${KORVANE_BENCH_ROUNDS:-300}" "$held/plan"
EOS

b=$(median_of before-root $data/translator.txt)
r=$(median_of after-root $data/translator.txt)
u=$(median_of after-user $data/translator.txt)
w=$(median_of bwrap-user $data/translator.txt)
n=$(median_of nspawn-root $data/translator.txt)
c=$(median_of chroot-root $data/translator.txt)
row "translator start for a user against today's for root (same architecture)" "$u ms against $b ms" \
	"$(ratio "$u" "$b")x" "at most 1.5x"
row "translator start for root, in the guest's container, against today's (same architecture)" \
	"$r ms against $b ms" "$(ratio "$r" "$b")x" "at most 1.5x"
row "(a bare chroot)" "$c ms" "$(ratio "$c" "$b")x" ""
row "translator for a user against bwrap doing the same" "$u ms against $w ms" "$(ratio "$u" "$w")x" ""
row "translator for a user against systemd-nspawn" "$u ms against $n ms" "$(ratio "$u" "$n")x" ""
row "translator for root against systemd-nspawn" "$r ms against $n ms" "$(ratio "$r" "$n")x" ""
