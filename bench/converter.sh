# Sourced by bench/run: a front end with delegation on, for a service whose
# guest systemd unit is newer than the host's (so that every request runs
# systemd-service-converter, which reads and checks it, and writes the host
# unit anew), against the same request when the host unit is current and
# the front end only forwards. Both end in a trivial static host tool. The
# host does not run systemd here, so no reload is part of either.

echo "== svcbridge-service: a request that converts a systemd unit"
if [ "$(id -u)" -ne 0 ]; then
	row "svcbridge-service convert-and-forward against forward" "not run: needs root" "" ""
	return 0
fi
img=/opt/korvane/images/debian-8
unshare --mount bash -euo pipefail -c '
	bin=$1 data=$2 img=$3
	mount --make-rprivate /
	root=$(mktemp -d)
	trap "umount -R $root; rmdir $root" EXIT
	mount -t tmpfs bench "$root"
	for side in "" $img; do
		mkdir -p $root$side/{etc/init.d,etc/init,lib/systemd/system}
	done
	mkdir -p $root/{proc,dev,bin,usr/sbin,usr/local/bin} $root$img/.korvane/upstart-integration
	mount --rbind /proc $root/proc
	mount --rbind /dev $root/dev
	cp $bin/svcbridge-service $root$img/.korvane/upstart-integration/service
	for p in guest-service-converter upstart-service-converter systemd-service-converter \
		guest-service-cleaner upstart-service-cleaner systemd-service-cleaner; do
		cp $bin/$p $root$img/.korvane/upstart-integration/
	done
	cp $bin/empty $root/usr/sbin/service
	cp $bin/alternate $root/bin/alternate
	echo DELEGATE_RC_SCRIPTS_AUTOMATICALLY=Y >$root/etc/korvane-guest.conf
	# A unit the size and shape of a Debian daemon unit.
	unit="[Unit]
Description=Example daemon
Documentation=man:exampled(8)
After=network.target auditd.service
ConditionPathExists=!/etc/example/exampled_not_to_be_run

[Service]
EnvironmentFile=-/etc/default/example
ExecStartPre=/usr/sbin/exampled -t
ExecStart=/usr/sbin/exampled -D \$EXAMPLED_OPTS
ExecReload=/usr/sbin/exampled -t
ExecReload=/bin/kill -HUP \$MAINPID
KillMode=process
Restart=on-failure
RestartPreventExitStatus=255
Type=notify
RuntimeDirectory=example
RuntimeDirectoryMode=0755

[Install]
WantedBy=multi-user.target
Alias=exampled.service"
	for name in conv fwd; do
		printf "%s\n" "$unit" >$root$img/lib/systemd/system/$name.service
	done
	chroot $root $img/.korvane/upstart-integration/systemd-service-converter fwd >/dev/null
	# Modified in the future: never older than the host unit, so every
	# request converts it again.
	touch -d 2100-01-01 $root$img/lib/systemd/system/conv.service
	touch -d 2020-01-01 $root$img/lib/systemd/system/fwd.service
	printf "%s\t%s\t%s\t%s\t%s\t%s\n" \
		convert /dev/null /dev/null $img/.korvane/upstart-integration/service conv start \
		forward /dev/null /dev/null $img/.korvane/upstart-integration/service fwd start >$root/plan
	chroot $root /bin/alternate 500 /plan >$data/converter.txt
	grep -c "wrote /lib/systemd/system/conv.service" $root$img/upstart-converters.log >$data/converter.count
' bench "$bin" "$PWD/$data" "$img"
cat $data/converter.txt
converted=$(cat $data/converter.count)
[ "$converted" -ge 500 ] || { echo "only $converted of the convert requests converted" >&2; exit 1; }
c=$(median_of convert $data/converter.txt)
f=$(median_of forward $data/converter.txt)
row "svcbridge-service convert-and-forward against forward" "$c ms against $f ms" "$(ratio $c $f)x" ""
