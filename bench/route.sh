# Sourced by bench/run: a guest's `service foo status` through the route
# (the guest-side program, the daemon's two forks, the front end) against
# the same front end started directly, both forwarding to a trivial static
# host tool with nothing to convert. The target: the route costs at most
# one process start more, measured as an empty static program's run.

echo "== the route: service foo status from the guest, against the front end started directly"
if [ "$(id -u)" -ne 0 ]; then
	row "route against the front end started directly" "not run: needs root" "" "at most one process start more"
	return 0
fi
img=/opt/korvane/images/debian-8
unshare --mount bash -euo pipefail -c '
	bin=$1 data=$2 img=$3
	mount --make-rprivate /
	root=$(mktemp -d)
	trap "kill \$routed 2>/dev/null; wait \$routed 2>/dev/null; umount -R $root; rmdir $root" EXIT
	# Owned by root and writable by no one else, as the daemon requires.
	mount -t tmpfs -o mode=0755 bench "$root"
	mkdir -p $root/{proc,dev,bin,usr/sbin,etc/init.d} $root$img/{etc/init.d,usr/local/sbin,.korvane/upstart-integration}
	mount --rbind /proc $root/proc
	mount --rbind /dev $root/dev
	cp $bin/svcbridge-service $root$img/.korvane/upstart-integration/service
	cp $bin/svcbridge-route $root$img/.korvane/svcbridge-route
	ln -s ../../../.korvane/svcbridge-route $root$img/usr/local/sbin/service
	cp $bin/svcbridge-routed $root/usr/sbin/svcbridge-routed
	cp $bin/empty $root/usr/sbin/service
	cp $bin/empty $root/bin/empty
	cp $bin/alternate $root/bin/alternate
	echo DELEGATE_RC_SCRIPTS_AUTOMATICALLY=Y >$root/etc/korvane-guest.conf
	printf "#!/bin/sh\n" >$root$img/etc/init.d/foo
	touch -d 2020-01-01 $root$img/etc/init.d/foo
	printf "#!/bin/sh\n# __WRAPPED_FOR_KORVANE_GUEST_debian-8\n" >$root/etc/init.d/foo
	chroot $root /usr/sbin/svcbridge-routed debian-8 &
	routed=$!
	for i in $(seq 100); do [ -S $root$img/.korvane/route.sock ] && break; sleep 0.05; done
	# The guest-side program looks for /.korvane/route.sock in its root: the
	# same socket as the guest sees it, reached from the harness root, so
	# that no exec of a translator comes into the measurement.
	ln -s .$img/.korvane $root/.korvane
	printf "%s\t%s\t%s\t%s\t%s\t%s\n" \
		route /dev/null /dev/null $img/usr/local/sbin/service foo status \
		front-end /dev/null /dev/null $img/.korvane/upstart-integration/service foo status \
		empty /dev/null /dev/null /bin/empty "" "" >$root/plan
	chroot $root /bin/alternate 2000 /plan >$data/route.txt
' bench "$bin" "$PWD/$data" "$img"
cat $data/route.txt
r=$(median_of route $data/route.txt)
f=$(median_of front-end $data/route.txt)
e=$(median_of empty $data/route.txt)
row "route against the front end started directly" "$r ms against $f ms" \
	"$(awk -v r="$r" -v f="$f" -v e="$e" 'BEGIN { printf "+%.2f ms, %.2f process starts", r - f, (r - f) / e }')" \
	"at most one process start more"
row "(one process start: an empty static program)" "$e ms" "" ""
