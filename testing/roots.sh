# Sourced by tools/walkthrough and testing/live-host/lib.sh: the pieces
# both take to make a root from this machine's own system.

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
