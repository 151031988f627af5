# Sourced by bench/run: a front end with delegation on, for a service that
# is already converted (nothing to do), forwarded to a trivial static host
# tool, against running that tool directly. The floor is one extra exec.

echo "== svcbridge-service: forwarding a request that needs no conversion"
if [ "$(id -u)" -ne 0 ]; then
	row "svcbridge-service forward against the host tool alone" "not run: needs root" "" "at most 2.0x"
	return 0
fi
img=/opt/korvane/images/debian-8
unshare --mount bash -euo pipefail -c '
	bin=$1 data=$2 img=$3
	mount --make-rprivate /
	root=$(mktemp -d)
	trap "umount -R $root; rmdir $root" EXIT
	mount -t tmpfs bench "$root"
	mkdir -p $root/{proc,dev,bin,usr/sbin,etc/init.d} $root$img/{etc/init.d,.korvane/upstart-integration}
	mount --rbind /proc $root/proc
	mount --rbind /dev $root/dev
	cp $bin/svcbridge-service $root$img/.korvane/upstart-integration/service
	cp $bin/empty $root/usr/sbin/service
	cp $bin/alternate $root/bin/alternate
	cp $bin/exec-only $root/bin/exec-only
	echo DELEGATE_RC_SCRIPTS_AUTOMATICALLY=Y >$root/etc/korvane-guest.conf
	printf "#!/bin/sh\n" >$root$img/etc/init.d/foo
	touch -d 2020-01-01 $root$img/etc/init.d/foo
	printf "#!/bin/sh\n# __WRAPPED_FOR_KORVANE_GUEST_debian-8\n" >$root/etc/init.d/foo
	printf "%s\t%s\t%s\t%s\t%s\t%s\n" \
		front-end /dev/null /dev/null $img/.korvane/upstart-integration/service foo start \
		host-tool /dev/null /dev/null /usr/sbin/service foo start \
		exec-only /dev/null /dev/null /bin/exec-only foo start >$root/plan
	chroot $root /bin/alternate 2000 /plan >$data/frontend.txt
' bench "$bin" "$PWD/$data" "$img"
cat $data/frontend.txt
f=$(median_of front-end $data/frontend.txt)
h=$(median_of host-tool $data/frontend.txt)
x=$(median_of exec-only $data/frontend.txt)
row "svcbridge-service forward against the host tool alone" "$f ms against $h ms" "$(ratio $f $h)x" "at most 2.0x"
row "(its floor: a program that only execs the host tool)" "$x ms against $h ms" "$(ratio $x $h)x" ""
