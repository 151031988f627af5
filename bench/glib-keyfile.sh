# Sourced by bench/run: what reading launchers with GLib's key-file reader
# would cost the launcher converter, which has a reader of its own. A small
# program that loads a launcher with that reader and writes every key out
# again (glib-keyfile), linked as the converter is against a static GLib,
# is held against the real app-launcher-convert: the size of each program,
# and one run of each on a typical launcher, the median of the
# 21 launchers of the sample packages. Beside the figures, both read the
# sample launchers and a set of crafted ones, to show where the two
# readings part.
#
# GLib's static library comes from Debian's libglib2.0-dev (and
# libpcre2-dev, which it links against), fetched as .deb files into the
# build folder and unpacked there, never installed.

echo "== app-launcher-convert against a launcher read by GLib's key-file reader"
if [ "$(id -u)" -ne 0 ]; then
	row "app-launcher-convert against GLib's key-file reader" "not run: needs root" "" ""
	return 0
fi
glib_root=$PWD/$build/glib-root
glib_lib=$glib_root/usr/lib/$(gcc -print-multiarch)
if [ ! -f "$glib_lib/libglib-2.0.a" ] || [ ! -f "$glib_lib/libpcre2-8.a" ]; then
	korvane_fetch_debs "$build/glib-debs" libglib2.0-dev libpcre2-dev
	mkdir -p "$glib_root"
	for deb in "$build"/glib-debs/libglib2.0-dev_*.deb "$build"/glib-debs/libpcre2-dev_*.deb; do
		dpkg-deb -x "$deb" "$glib_root"
	done
fi
cmake -S . -B $build -DKORVANE_GLIB_ROOT="$glib_root" >/dev/null
# The link's warnings are part of the answer: a static GLib calls glibc's
# user database, which loads shared libraries even from a static program.
cmake --build $build -j"$(nproc)" --target glib-keyfile app-launcher-convert alternate empty \
	>$data/glib-link.txt 2>&1 || { cat $data/glib-link.txt >&2; exit 1; }
grep -o "warning: Using '[a-z_]*'" $data/glib-link.txt | sort -u | sed 's/^/glib-keyfile link: /' || true
korvane_fetch_launcher_samples

# As built (with the debugging information of RelWithDebInfo), and
# stripped, as the package installs them.
for p in app-launcher-convert glib-keyfile empty; do
	strip -o $data/$p.stripped $bin/$p
done
bytes() { stat -c %s "$1"; }
kib() { awk -v b="$1" 'BEGIN { printf "%.0f KiB", b / 1024 }'; }
c_size=$(bytes $data/app-launcher-convert.stripped) g_size=$(bytes $data/glib-keyfile.stripped)
e_size=$(bytes $data/empty.stripped)
row "program size, stripped: glib-keyfile against app-launcher-convert" \
	"$(kib "$g_size") against $(kib "$c_size") (an empty static program: $(kib "$e_size"))" \
	"$(ratio "$g_size" "$c_size")x" ""

# What the run below reads, and the folder it writes, are held where its
# tmpfs mounts hide nothing of them; the results come back to the data folder.
glib_held=$(held glib "$bin/app-launcher-convert" "$bin/glib-keyfile" "$bin/alternate" "$bin/empty")
mkdir -p "$glib_held/debs" "$glib_held/data"
cp "$KORVANE_LAUNCHER_SAMPLES"/*.deb "$glib_held/debs/"
unshare --mount bash -euo pipefail -s "$glib_held" "$glib_held/data" "$glib_held/debs" <<'EOS'
bin=$1 data=$2 debs=$3
mount --make-rprivate /
mount -t tmpfs bench /opt
mount -t tmpfs bench /usr/share/applications
menu=/usr/share/applications
image=/opt/korvane/images/bench
mkdir -p "$image/.korvane" "$image$menu"
for deb in "$debs"/*.deb; do
	dpkg-deb -x "$deb" "$image"
done
cp "$bin/app-launcher-convert" "$image/.korvane/app-launcher-convert"
convert=$image/.korvane/app-launcher-convert

# The typical launcher: the median of the sample launchers by size.
mapfile -t sizes < <(stat -c '%s %n' "$image$menu"/*.desktop | sort -n)
typical=$(basename "${sizes[$(((${#sizes[@]} - 1) / 2))]#* }")
echo "typical launcher: $typical, $(wc -l <"$image$menu/$typical") lines, $(stat -c %s "$image$menu/$typical") bytes" >&2
printf '%s\t%s\t%s\t%s\t%s\n' \
	app-launcher-convert /dev/null /dev/null "$convert" "usr/share/applications/$typical" \
	glib-keyfile "$image$menu/$typical" "$menu/glib-keyfile.out" "$bin/glib-keyfile" "" \
	empty /dev/null /dev/null "$bin/empty" "" | sed 's/\t$//' >/tmp/glib-start.plan
# The converter's lines about the keys it leaves out go where the relay
# daemon would log them: a file, not the terminal.
"$bin/alternate" 2000 /tmp/glib-start.plan 2>"$data/glib-start.err" >"$data/glib-start.txt"
grep -q "^\[Desktop Entry\]" "$menu/glib-keyfile.out"
grep -q "^X-Korvane-Guest-Image=bench$" "$menu/$typical"

# The two readings, launcher by launcher: refused, with the message, or
# accepted, with a key of [Desktop Entry] (Name unless named) as GLib's reader reads it
# (for the converter: from the host copy, as the host's desktop will) and
# the keys that GLib's reader loads but cannot read as strings.
glib_read() { # LAUNCHER KEY
	local out
	if ! out=$("$bin/glib-keyfile" <"$1" 2>/tmp/glib.err); then
		printf 'refused: %s' "$(sed 's/^glib-keyfile: //' /tmp/glib.err)"
		return
	fi
	printf 'accepted, %s=%s' "$2" "$(printf '%s\n' "$out" | awk -v k="$2=" \
		'/^\[/ { d = $0 == "[Desktop Entry]" } d && index($0, k) == 1 { v = substr($0, length(k) + 1) } END { print v }')"
	if [ -s /tmp/glib.err ]; then
		printf '; unreadable: %s' "$(sed 's/^glib-keyfile: //' /tmp/glib.err | paste -sd';')"
	fi
}
reading() { # NAME [KEY]
	local c key=${2:-Name}
	if c=$("$convert" "usr/share/applications/$1" 2>&1 >/dev/null); then
		c=$(glib_read "$menu/$1" "$key")
		rm -f "$menu/$1"
	else
		c="refused: $(printf '%s' "$c" | tail -1 | sed 's/^app-launcher-convert: //')"
	fi
	printf '%s\t%s\t%s\n' "$1" "$c" "$(glib_read "$image$menu/$1" "$key")"
}
for f in "$image$menu"/*.desktop; do
	reading "$(basename "$f")"
done >"$data/glib-samples.txt"
rm -f "$image$menu"/*.desktop

# Crafted launchers: each a small change to a plain one.
plain='[Desktop Entry]\nType=Application\nName=Plain\nExec=plain\n'
crafted() { # NAME PRINTF-FORMAT [KEY]
	printf "$2" >"$image$menu/$1.desktop"
	chmod 644 "$image$menu/$1.desktop"
	reading "$1.desktop" "${3:-Name}"
}
{
	crafted plain "$plain"
	crafted comments-and-blank-lines "# a comment\n\n$plain\n# another\n"
	crafted crlf-line-ends '[Desktop Entry]\r\nType=Application\r\nName=Plain\r\nExec=plain\r\n'
	crafted byte-order-mark "\xef\xbb\xbf$plain"
	crafted no-final-line-feed '[Desktop Entry]\nType=Application\nExec=plain\nName=Plain'
	crafted key-before-any-group "Name=Early\n$plain"
	crafted line-without-equals "${plain}garbage\n"
	crafted spaces-around-equals '[Desktop Entry]\nType=Application\nName = Spaced\nExec=plain\n'
	crafted leading-space-before-key '[Desktop Entry]\nType=Application\n  Name=Indented\nExec=plain\n'
	crafted trailing-space-in-value '[Desktop Entry]\nType=Application\nName=Trailing  \nExec=plain\n'
	crafted duplicate-key "${plain}Name=Second\n"
	crafted duplicate-translation "${plain}Name[de]=Erste\nName[de]=Zweite\n" "Name[de]"
	crafted duplicate-group "${plain}[Desktop Entry]\nName=Again\n"
	crafted group-twice-apart "${plain}[Desktop Action a]\nName=A\nExec=a\n[Desktop Entry]\nActions=a;\n"
	crafted unclosed-group-header '[Desktop Entry\nType=Application\nName=Plain\nExec=plain\n'
	crafted text-after-group-header '[Desktop Entry] extra\nType=Application\nName=Plain\nExec=plain\n'
	crafted space-inside-key '[Desktop Entry]\nType=Application\nNa me=Plain\nExec=plain\n'
	crafted empty-locale "${plain}Name[]=Empty\n"
	crafted bad-escape '[Desktop Entry]\nType=Application\nName=Bad\\qescape\nExec=plain\n'
	crafted invalid-utf8 '[Desktop Entry]\nType=Application\nName=Bad\xff\nExec=plain\n'
	crafted zero-byte '[Desktop Entry]\nType=Application\nName=Zero\0byte\nExec=plain\n'
	crafted no-desktop-entry-group '[Something Else]\nType=Application\nName=Plain\nExec=plain\n'
	crafted desktop-entry-not-first '[Other]\nKey=value\n[Desktop Entry]\nType=Application\nName=Plain\nExec=plain\n'
	crafted empty-file ''
	crafted unknown-key "${plain}Unknown=1\n"
	crafted duplicate-exec "${plain}Exec=second\n" Exec
	crafted tab-around-equals "[Desktop Entry]\nType=Application\nName\t=\tTabbed\nExec=plain\n"
} >"$data/glib-crafted.txt"
EOS
cp "$glib_held/data"/* "$data"/

c=$(median_of app-launcher-convert $data/glib-start.txt)
g=$(median_of glib-keyfile $data/glib-start.txt)
e=$(median_of empty $data/glib-start.txt)
row "one run on a typical launcher: glib-keyfile against app-launcher-convert" \
	"$g ms against $c ms (an empty static program: $e ms)" "$(ratio "$g" "$c")x" ""
over() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.4f ms", a - b }'; }
row "(beyond one process start: glib-keyfile, app-launcher-convert)" "$(over "$g" "$e"), $(over "$c" "$e")" "" ""

# Where the readings part.
readings() { # FILE
	echo "| launcher | app-launcher-convert | GLib's key-file reader |"
	echo "|---|---|---|"
	awk -F'\t' '{ printf "| %s | %s | %s |\n", $1, $2, $3 }' "$1"
}
accepted() { awk -F'\t' -v f="$2" '$f ~ /^accepted/ { n++ } END { print n + 0 }' "$1"; }
echo "sample launchers: app-launcher-convert accepts $(accepted $data/glib-samples.txt 2) of" \
	"$(wc -l <$data/glib-samples.txt), GLib's reader $(accepted $data/glib-samples.txt 3)"
awk -F'\t' '$2 !~ /^accepted/ || $3 !~ /^accepted/' $data/glib-samples.txt >$data/glib-samples-refused.txt
if [ -s $data/glib-samples-refused.txt ]; then readings $data/glib-samples-refused.txt; fi
readings $data/glib-crafted.txt
