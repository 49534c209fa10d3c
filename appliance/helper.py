"""Namespace side of the test bed. Started by Appliance as

    unshare -m -i -p -f --propagation private --kill-child /usr/bin/python3 helper.py

it is process 1 of a private PID namespace and lives in private mount and IPC namespaces. It mounts
the unit, binds loop devices and holds them open, and answers one JSON request per line on standard
input with one JSON line on standard output. It exits when asked or when its standard input closes
(the test process ended); as process 1 its end kills every process below it, the unit's among them,
the mount namespace goes with them and the loop devices detach themselves.

The unit's programs run in a PID namespace of their own, nested in this one, whose process 1 is
chrooted into the unit before it starts and mounts the unit's /proc. This process stays outside the
unit's /proc: nothing there (a root, a working directory or a descriptor of a process) leads to the
machine's root.
"""
import json
import os
import re
import select
import signal
import stat
import subprocess
import sys

import sysapi

HERE = os.path.dirname(os.path.abspath(__file__))
# The logging block device's program, read now: once this namespace has its own /tmp, a checkout under
# /tmp is out of sight, so the program is run from a copy in the scratch tmpfs.
BLOCK_LOG_PROGRAM = {}
for _name in ("blocklog.py", "blocklog_records.py"):
    with open(os.path.join(HERE, _name), "rb") as _source:
        BLOCK_LOG_PROGRAM[_name] = _source.read()


# Process 1 of the unit's PID namespace, run by the unit's python3 inside the unit's root: it mounts
# the namespace's /proc, says so, lets go of its descriptors and reaps the orphans of the unit.
UNIT_INIT = r"""
import ctypes, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
if libc.mount(b"proc", b"/proc", b"proc", 0, None) != 0:
    sys.exit("unit init: cannot mount /proc: " + os.strerror(ctypes.get_errno()))
# Held pending, so that no child's end between the reaping and the wait is missed: an orphan is
# reaped as soon as it ends, never left as a zombie that still answers kill -0.
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGCHLD])
os.write(1, b"ready\n")
for fd in (0, 1, 2):
    os.close(fd)
while True:
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass
    signal.sigwait([signal.SIGCHLD])
"""


class Helper:
    def __init__(self):
        self.held = {}  # handle -> descriptor kept open
        self.next_handle = 1
        self.scratch = None
        self.root = None
        self.unit_init = None
        self.block_logs = []  # logging block devices (blocklog.py) serving this namespace

    # -- requests ---------------------------------------------------------------------------
    def op_init(self, scratch, tmpfs):
        """Scratch tmpfs, the overlay root and the unit's base mounts."""
        self.scratch = scratch
        self.root = scratch + "/root"
        # A tmpfs over /tmp of this namespace only: the machine's /tmp stays untouched.
        self._sh("mount", "-t", "tmpfs", "-o", "mode=0755", "testbed", "/tmp")
        for sub in ("upper", "work", "root", "images", "stage", "inspect", "proc"):
            os.makedirs("%s/%s" % (scratch, sub), 0o755)
        self._sh("mount", "-t", "overlay", "testbed-root", "-o",
                 "lowerdir=/,upperdir=%s/upper,workdir=%s/work" % (scratch, scratch), self.root)
        r = self.root
        # This namespace's own view of its processes, for kill-all; outside the unit's root.
        self._sh("mount", "-t", "proc", "testbed-proc", scratch + "/proc")
        self._start_unit_init()
        # The machine's sysctls are read-only from inside; /proc/sys/kernel is the unit's own.
        self._sh("mount", "--bind", r + "/proc/sys", r + "/proc/sys")
        self._sh("mount", "-o", "remount,bind,ro", r + "/proc/sys")
        self._sh("mount", "-t", "tmpfs", "-o", "mode=0755", "testbed-kernel", r + "/proc/sys/kernel")
        self._sh("mount", "-t", "tmpfs", "-o", "mode=0755", "testbed-dev", r + "/dev")
        for name, minor in (("null", 3), ("zero", 5), ("urandom", 9)):
            os.mknod("%s/dev/%s" % (r, name), stat.S_IFCHR | 0o666, os.makedev(1, minor))
            os.chmod("%s/dev/%s" % (r, name), 0o666)
        # As on the appliance: a script run from a descriptor is read by its interpreter through /dev/fd.
        os.symlink("/proc/self/fd", r + "/dev/fd")
        for path, mode in tmpfs:
            os.makedirs(r + path, exist_ok=True)
            self._sh("mount", "-t", "tmpfs", "-o", "mode=%o" % mode, "testbed", r + path)
        # /proc of this process is still the machine's: its pid there is the one the host sees.
        return {"pid": int(os.readlink("/proc/self"))}

    def op_exec(self, argv, input=None, check=True):
        """Runs a machine tool inside the namespaces (not chrooted)."""
        proc = subprocess.run(argv, input=input.encode() if input is not None else None,
                              stdin=None if input is not None else subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")
        if check and proc.returncode != 0:
            raise RuntimeError("%s: exit %d: %s" % (" ".join(argv), proc.returncode, err.strip()))
        return {"rc": proc.returncode, "out": out, "err": err}

    def op_attach(self, image, offset=0, sizelimit=0, direct_io=False):
        """Binds a loop device (autoclear) to a byte range of image and keeps it open."""
        device, fd = sysapi.loop_attach(image, offset, sizelimit, direct_io)
        return {"device": device, "numbers": sysapi.block_numbers(device),
                "handle": self._hold(fd)}

    def op_block_log(self, image, mountpoint, log):
        """Starts the logging block device (blocklog.py) over image, mounted at mountpoint; returns
        once its file mountpoint/disk is there. It ends with this namespace."""
        os.makedirs(mountpoint, exist_ok=True)
        program = os.path.join(self.scratch, "blocklog-program")
        os.makedirs(program, exist_ok=True)
        for name, source in BLOCK_LOG_PROGRAM.items():
            with open(os.path.join(program, name), "wb") as copy:
                copy.write(source)
        with open(log + ".err", "wb") as err:
            proc = subprocess.Popen(["/usr/bin/python3", "-B", os.path.join(program, "blocklog.py"), image,
                                     mountpoint, log], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        ready = proc.stdout.readline()
        proc.stdout.close()
        if ready != b"ready\n":
            proc.kill()
            proc.wait()
            with open(log + ".err", "rb") as err:
                raise RuntimeError("the logging block device did not start: %s" % err.read().decode(errors="replace"))
        self.block_logs.append(proc)
        return proc.pid

    def op_mknod(self, path, major, minor, mode=0o660):
        os.mknod(path, stat.S_IFBLK | mode, os.makedev(major, minor))
        os.chmod(path, mode)

    def op_hold(self, path, exclusive=False):
        """Opens path and keeps it open; an exclusive hold of a block device makes mounts of it
        fail with EBUSY."""
        flags = os.O_RDONLY | os.O_CLOEXEC | (os.O_EXCL if exclusive else 0)
        return self._hold(os.open(path, flags))

    def op_release(self, handle):
        fd = self.held.pop(handle, None)
        if fd is not None:
            os.close(fd)

    def op_killall(self):
        """Kills every process of the unit but its process 1."""
        killed = 0
        for entry in os.listdir(self.scratch + "/proc"):
            pids = self._namespace_pids(entry)
            # In the unit's namespace (a second number), and not its process 1.
            if len(pids) == 2 and pids[1] != 1:
                try:
                    os.kill(pids[0], signal.SIGKILL)
                    killed += 1
                except ProcessLookupError:
                    pass
        return killed

    # -- machinery --------------------------------------------------------------------------
    def _start_unit_init(self):
        init = subprocess.Popen(["unshare", "-p", "-f", "--kill-child", "--root=" + self.root, "--wd=/",
                                 "/usr/bin/python3", "-B", "-c", UNIT_INIT],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ready = init.stdout.readline()
        init.stdout.close()
        if ready != b"ready\n":
            init.kill()
            raise RuntimeError("the unit's process 1 did not start: %s" % init.stderr.read().decode(errors="replace"))
        init.stderr.close()
        self.unit_init = init

    def _namespace_pids(self, entry):
        """The numbers of process entry of this namespace's /proc, in this namespace and those
        below it; [] when it is not a process (or is gone)."""
        if not entry.isdigit():
            return []
        try:
            with open("%s/proc/%s/status" % (self.scratch, entry)) as f:
                match = re.search(r"^NSpid:\s*(.*)$", f.read(), re.M)
        except OSError:
            return []
        return [int(n) for n in match.group(1).split()] if match else []

    def _hold(self, fd):
        handle = self.next_handle
        self.next_handle += 1
        self.held[handle] = fd
        return handle

    def _sh(self, *argv):
        self.op_exec(list(argv))

    @staticmethod
    def _reap():
        # Orphans of the unit are re-parented to process 1, this one.
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return

    def serve(self):
        buf = b""
        while True:
            ready, _, _ = select.select([0], [], [], 0.5)
            self._reap()
            if not ready:
                continue
            chunk = os.read(0, 65536)
            if not chunk:
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                request = json.loads(line)
                if request["op"] == "quit":
                    return
                try:
                    result = getattr(self, "op_" + request["op"])(**request.get("args", {}))
                    reply = {"ok": True, "result": result}
                except Exception as exc:  # reported to the test, which raises it there
                    reply = {"ok": False, "error": "%s: %s" % (type(exc).__name__, exc)}
                sys.stdout.write(json.dumps(reply) + "\n")
                sys.stdout.flush()


def main():
    os.chdir("/")
    # As process 1 only handled signals arrive; make the usual ones end the unit.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(0))
    Helper().serve()


if __name__ == "__main__":
    main()
