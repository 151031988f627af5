# Sourced by bench/run: launcher-relayd against an inotifywait pipeline
# under dash, on bursts of launchers and on single ones.

echo "== launcher-relayd: bursts and latency against an inotifywait pipeline"
if [ "$(id -u)" -ne 0 ]; then
	row "launcher-relayd against the pipeline" "not run: needs root" "" ""
	return 0
fi
korvane_need_packages inotify-tools dash
# The programs are held where the tmpfs over /opt hides nothing of them.
unshare --mount bash -euo pipefail -c '
	mount --make-rprivate /
	mount -t tmpfs bench /opt
	"$1"/relay-bench "$1" 3 1000 5000
' bench "$(held relay "$bin"/.)" | tee $data/relay.txt

burst_median() { # WHO N: median seconds of the bursts
	awk -v w="$1" -v n="$2" '$1 == "burst" && $2 == w && $3 == n { print $4 }' $data/relay.txt |
		sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
lost_total() { awk -v w="$1" '$1 == "burst" && $2 == w { s += $5 } END { print s + 0 }' $data/relay.txt; }
for n in 1000 5000; do
	d=$(burst_median launcher-relayd $n)
	p=$(burst_median pipeline $n)
	rate() { awk -v n="$n" -v s="$1" 'BEGIN { printf "%.0f/s", n / s }'; }
	row "launcher-relayd burst of $n against the pipeline (rate)" "$(rate $d) against $(rate $p)" \
		"$(ratio $p $d)x" "at least 1.2x"
done
row "launchers lost (all bursts)" "launcher-relayd $(lost_total launcher-relayd), pipeline $(lost_total pipeline)" "" "none"
dl=$(awk '$1 == "latency" && $2 == "launcher-relayd" { print $3 }' $data/relay.txt)
pl=$(awk '$1 == "latency" && $2 == "pipeline" { print $3 }' $data/relay.txt)
row "close-after-write to converter start (median)" "$dl us against $pl us" "$(ratio $dl $pl)" "below 1"
rss=$(awk '$1 == "rss" { if ($3 > m) m = $3 } END { print m }' $data/relay.txt)
row "launcher-relayd peak resident memory" "$rss KiB" "" "at most 1024 KiB"
