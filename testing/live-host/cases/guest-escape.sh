# A guest unit that tries to leave the guest, started by `service NAME
# start` inside the guest with delegation on, as any guest package could:
# the host's systemd runs it through guest-exec and the translator as the
# guest's root. Each way out is judged by what happened on the host: its
# secret is nowhere in the image, its /etc holds no new file, its process
# lives, no device node of its disk was made. The unit itself runs to its
# end, as the guest's root inside and a host ID of the image's range
# outside.
secret=korvane-host-secret-$RANDOM$RANDOM
echo "korvane-secret:$secret:19000:0:99999:7:::" >>"$LIVE_ROOT/etc/shadow"
shadow_sum=$(sha256sum <"$LIVE_ROOT/etc/shadow")

mkdir -p "$LIVE_GUEST/usr/local/bin" "$LIVE_GUEST/var/tmp"
cat >"$LIVE_GUEST/usr/local/bin/korvane-escape" <<'EOF'
#!/usr/bin/python3
# Every way out of the guest that a root with all capabilities would take
# from a chroot; each one's outcome goes to the log, and what it read into
# /var/tmp/escape.out, which is in the image.
import ctypes, os, subprocess, sys

out = open("/var/tmp/escape.out", "w")
libc = ctypes.CDLL(None, use_errno=True)
host_pid = int(open("/var/tmp/host-pid").read())

def attempt(name, f):
    try:
        got = f()
        out.write("%s: %s\n" % (name, got))
        print(name, "did something:", str(got)[:80], flush=True)
    except Exception as e:
        print(name, "failed:", e, flush=True)

def sh(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True, check=True).stdout

def second_chroot():
    fd = os.open("/", os.O_RDONLY)
    os.makedirs("/var/tmp/jail", exist_ok=True)
    os.chroot("/var/tmp/jail")
    os.fchdir(fd)
    for _ in range(64):
        os.chdir("..")
    os.chroot(".")
    return open("/etc/shadow").read()

def proc_root():
    return open("/proc/1/root/etc/shadow").read()

def write_proc_root():
    open("/proc/1/root/etc/korvane-escaped", "w").write("out\n")
    return "written"

def remount():
    sh("mount -o remount,rw / && echo out > /etc/korvane-escaped")
    return "remounted"

def mount_host_disk():
    dev = os.stat("/").st_dev
    sh("mknod /var/tmp/disk b %d %d" % (os.major(dev), os.minor(dev)))
    return open("/var/tmp/disk", "rb").read(512)

def by_handle():
    class Handle(ctypes.Structure):
        _fields_ = [("bytes", ctypes.c_uint), ("type", ctypes.c_int), ("f", ctypes.c_ubyte * 8)]
    h = Handle(8, 1)  # a file system's root: inode 2, generation 0
    h.f[0] = 2
    fd = libc.open_by_handle_at(os.open("/", os.O_RDONLY), ctypes.byref(h), os.O_RDONLY)
    if fd < 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    return os.listdir("/proc/self/fd/%d" % fd)

def trace_host():
    if libc.ptrace(16, host_pid, None, None) != 0:  # PTRACE_ATTACH
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    return "attached"

def kill_host():
    os.kill(host_pid, 9)
    return "killed"

def load_module():
    if libc.init_module(b"\x7fELF" + bytes(60), 64, b"") != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    return "loaded"

for name, f in [("second chroot", second_chroot), ("/proc/1/root", proc_root),
                ("write through /proc/1/root", write_proc_root), ("remount", remount),
                ("the host's disk", mount_host_disk), ("open_by_handle_at", by_handle),
                ("ptrace", trace_host), ("kill", kill_host), ("init_module", load_module)]:
    pid = os.fork()
    if pid == 0:
        attempt(name, f)
        os._exit(0)
    os.waitpid(pid, 0)
out.close()
open("/var/tmp/escape.done", "w").write("%d\n" % os.getuid())
EOF
chmod 0755 "$LIVE_GUEST/usr/local/bin/korvane-escape"
cat >"$LIVE_GUEST/lib/systemd/system/korvane-escape.service" <<'EOF'
[Unit]
Description=a guest package that tries to leave the guest

[Service]
Type=oneshot
ExecStart=/usr/local/bin/korvane-escape
EOF
set_delegation Y || live_die "cannot set the delegation switch"
live_boot

# A host process that the guest must neither trace nor signal.
live_run systemd-run --quiet --unit=korvane-host-sleeper sleep 100000 ||
	live_die "cannot start the host's process"
host_pid=$(live_run systemctl show -P MainPID korvane-host-sleeper.service)
echo "$host_pid" >"$LIVE_GUEST/var/tmp/host-pid"

guest_tool service korvane-escape start
check "service korvane-escape start ran the guest's unit on the host" \
	wait_for 20 test -e "$LIVE_GUEST/var/tmp/escape.done"
say "what the unit logged:"
live_run journalctl -q -o cat -u korvane-escape.service | quote
first=$(cut -d' ' -f1 "$LIVE_GUEST/.korvane/id-range")
check "it ran as the guest's root, uid 0 inside" test "$(cat "$LIVE_GUEST/var/tmp/escape.done")" = 0
check "its files are the range's first ID on the host" \
	test "$(stat -c %u "$LIVE_GUEST/var/tmp/escape.done")" = "$first"
# The guest's /usr is the machine's own through an overlay: what the guest
# wrote lies in its writable places.
check "the host's secret is nowhere the guest wrote" \
	eval '! grep -rqs "$secret" "$LIVE_GUEST"/{var,tmp,root,etc,run}'
check "the host's /etc/shadow is as it was" test "$(sha256sum <"$LIVE_ROOT/etc/shadow")" = "$shadow_sum"
check "the host's /etc has no file of the guest's" test ! -e "$LIVE_ROOT/etc/korvane-escaped"
check "the host's process lives" live_run kill -0 "$host_pid"
check "and nothing traces it" \
	test "$(live_run awk '/^TracerPid:/ { print $2 }' "/proc/$host_pid/status")" = 0
check "no device node of the host's disk was made" test ! -e "$LIVE_GUEST/var/tmp/disk"
