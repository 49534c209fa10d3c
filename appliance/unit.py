"""The simulated appliance ("unit"): the real updater binary run as root, chrooted into a writable
copy of this machine inside private mount and IPC namespaces and a PID namespace of its own (whose
process 1 lives inside the unit too), with loop-device boot partitions, a partitioned system disk,
data volumes of a chosen free space, the kernel files under /proc/sys/kernel and a captured
/dev/log. The machine itself is never written.

Typical use (through the pytest fixtures of appliance.fixtures):

    def test_something(make_appliance):
        unit = make_appliance(patch={"files": {"zImage": b"kernel"}})
        result = unit.run(["/volume1/upd@te/updater"])
        assert result.returncode == 0
        assert unit.progress() == ("R", 0)
        assert "zImage" in unit.boot_files(2)
"""

import atexit
import functools
import hashlib
import json
import os
import posixpath
import re
import secrets
import struct
import subprocess
import time
import weakref

from .syslog_capture import SyslogCapture
from .sysapi import loop_backing_file
from .unitfs import UnitFS

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

# Where the test helpers live inside the unit.
TESTBED_DIR = "/usr/libexec/testbed"
NOSLEEP_LIB = TESTBED_DIR + "/libnosleep.so"
# The same shortcut for a statically linked updater, which takes no LD_PRELOAD library (nosleep_exec.cpp).
NOSLEEP_EXEC = TESTBED_DIR + "/nosleep-exec"
# Kill-point library of tests/preload (see killpoint.cpp): run(..., preload=[KILLPOINT_LIB]).
KILLPOINT_LIB = TESTBED_DIR + "/libkillpoint.so"
PROBE = TESTBED_DIR + "/probe"
# The patch tool, for sealing and verifying patch directories inside the unit.
MKPATCH = TESTBED_DIR + "/mkpatch"
# The unit's trusted public keys: with files there, the updater installs signed patches only.
TRUSTED_KEYS_DIR = "/etc.defaults/update-keys"
RECORDER_DIR = "/run/testbed"

DEFAULT_VERSION = {
    "majorversion": "6", "minorversion": "2", "productversion": "6.2", "buildphase": "GM",
    "buildnumber": "7321", "smallfixnumber": "0", "builddate": "2019/07/22",
}
DEFAULT_PLIMINFO = {
    "unique": "plim_x86_testbed", "os_name": "KLS", "supportraid": "no", "supportsas": "no",
    "support_emmc_boot": "no", "minibay": "no", "support_dual_head": "no",
}
# A patch for the default unit that passes the pre-checks: same model, a newer build, small sizes.
DEFAULT_PATCH_VERSION = dict(DEFAULT_VERSION, unique=DEFAULT_PLIMINFO["unique"], buildnumber="7400",
                             extractsize="1024", packageextractsize="1024", indexdbextractsize="0",
                             plimhdpackimgextractsize="0")
DEFAULT_PARTITIONS = [
    {"size_mib": 24, "type": "83", "fs": "ext4"},   # system partition
    {"size_mib": 8, "type": "82"},                  # swap
    {"size_mib": 8, "type": "fd"},                  # data
]

# The scenario: every keyword of Appliance() with its default. Unknown keywords are an error.
SCENARIO = {
    # Boot partitions /dev/plimboot1 (factory) and /dev/plimboot2 (boot images): a dict
    # {"fs": "ext2" | "vfat" | None (unformatted), "size_kib": int, "files": {path: data}},
    # or None for no device node at all. With "block_log": "direct" (or "buffered"), the partition's
    # loop device sits on the logging block device (blocklog.py) in that loop mode: every write and
    # flush that reaches the partition is logged, for block_log().
    "boot1": {},
    "boot2": {},
    # The disks' system partition: "sda" (a partitioned disk /dev/sda with /dev/sda1.., made by
    # the real sfdisk; the first partition holds ext4) or "md0" (/dev/md0 holding ext4), or None.
    "disk": "sda",
    # Partitions of /dev/sda in order: {"size_mib" or "size" (sectors), "start" (sector, optional),
    # "type" (hex id), "fs": "ext4" or absent}. The disk image is sized to hold them.
    "partitions": None,
    "md0_size_mib": 24,
    # Files on the system partition (sda1 or md0): {path: data}.
    "system_files": {},
    # Data volumes: {path: free KiB, or {"free_kib": int, "readonly": bool}}. The free space is
    # what the volume shows once the unit is laid out (patch directory included).
    "volumes": {"/volume1": 1024 * 1024},
    # No /initrd: the unit looks like the network-install environment.
    "network_install": False,
    # /proc/sys/kernel/plim_install_flag as a FIFO the fixture reads (False: absent).
    "install_flag": True,
    # First line of /proc/sys/kernel/plim_hw_version (None: absent).
    "hw_version": "TB1019-j",
    # /etc.defaults/VERSION and /etc.defaults/pliminfo.conf as key=value dicts (a value None
    # leaves the key out; the whole file None leaves the file out), or str for the exact text.
    "version": DEFAULT_VERSION,
    "pliminfo": DEFAULT_PLIMINFO,
    # Package identifiers with the marker /var/packages/<id>/enabled.
    "packages": (),
    # The patch directory <volume>/upd@te with the updater binary copied in, or None:
    # {"volume": "/volume1", "version": dict | str | None (VERSION file), "files": {path: data},
    #  "updater": True (copy the binary; the scenario is skipped when it is not built)}.
    "patch": None,
    # Exit statuses of the /sbin/insmod and /sbin/rmmod recorders.
    "insmod_status": 0,
    "rmmod_status": 0,
    # Any further files of the unit: {path: data or (data, mode)}.
    "files": {},
}


def build_dir():
    """The build tree: $UPDATER_BUILD_DIR, else <repo>/build."""
    return os.environ.get("UPDATER_BUILD_DIR") or os.path.join(REPO, "build")


def build_path(*parts):
    return os.path.join(build_dir(), *parts)


def checkout():
    """The checkout these modules run from, or None where they are installed (the trial's copy under
    /usr/lib/<arch>/updater/trial holds no scripts)."""
    return REPO if os.path.exists(os.path.join(REPO, "scripts", "build")) else None


def missing_build_hint():
    """What to do when a file of the build tree is missing: build the checkout, or reinstall."""
    if checkout():
        return "build the tree first: %s" % os.path.join(checkout(), "scripts", "build")
    return "the installed files are incomplete: reinstall the updater-tools package"


def static_updater_hint():
    """How a producer gets an updater a unit can run: a static build of the checkout, or the one installed
    beside the trial."""
    if checkout():
        return "build it with %s --static" % os.path.join(checkout(), "scripts", "build")
    return "use the static updater %s" % os.path.join(os.path.dirname(REPO), "updater")


def updater_binary():
    return build_path("bin", "updater")


@functools.lru_cache(maxsize=None)
def is_static_program(path):
    """True when the ELF program at path has no program interpreter (it was linked statically)."""
    with open(path, "rb") as f:
        data = f.read()
    return data[:5] == b"\x7fELF\x02" and program_interpreter(data) is None


def program_interpreter(data):
    """(interpreter, [needed libraries]) of a 64-bit little-endian ELF program given as bytes, from its
    program headers and dynamic section; None when it has no interpreter (linked statically) or is no
    such program."""
    try:
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            return None
        (phoff,) = struct.unpack_from("<Q", data, 32)
        phentsize, phnum = struct.unpack_from("<HH", data, 54)
        # (p_type, p_flags, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align)
        segments = [struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize) for i in range(phnum)]
        interp = next((s for s in segments if s[0] == 3), None)  # PT_INTERP
        if interp is None:
            return None
        name = data[interp[2]:interp[2] + interp[5]].split(b"\0")[0].decode(errors="replace")
    except struct.error:
        return None
    return name, _needed_libraries(data, segments)


def elf_machine(data):
    """The e_machine of an ELF file given as (at least its first 20) bytes; None when it is no ELF file."""
    if data[:4] != b"\x7fELF" or len(data) < 20:
        return None
    return struct.unpack_from("<H" if data[5] == 1 else ">H", data, 18)[0]


def _needed_libraries(data, segments):
    """The DT_NEEDED names of the dynamic section; [] when it cannot be read."""
    try:
        dynamic = next((s for s in segments if s[0] == 2), None)  # PT_DYNAMIC
        if dynamic is None:
            return []
        entries = []
        for at in range(dynamic[2], dynamic[2] + dynamic[5], 16):
            tag, value = struct.unpack_from("<qQ", data, at)
            if tag == 0:  # DT_NULL
                break
            entries.append((tag, value))
        strtab = next(v for t, v in entries if t == 5)  # DT_STRTAB, an address
        load = next(s for s in segments if s[0] == 1 and s[3] <= strtab < s[3] + s[5])  # PT_LOAD holding it
        base = load[2] + strtab - load[3]
        names = []
        for tag, value in entries:
            if tag == 1:  # DT_NEEDED, an offset into the string table
                start = base + value
                names.append(data[start:data.index(b"\0", start)].decode(errors="replace"))
        return names
    except (struct.error, StopIteration, ValueError):
        return []


def updater_is_static():
    path = updater_binary()
    return os.path.exists(path) and is_static_program(path)


def updater_is_sanitized():
    """The updater under test is an AddressSanitizer build."""
    path = updater_binary()
    if not os.path.exists(path):
        return False
    with open(path, "rb") as binary:
        return b"__asan_init" in binary.read()


def kv_text(values):
    """Key/value file text: one key="value" line per key; None values are left out."""
    if isinstance(values, str):
        return values
    return "".join('%s="%s"\n' % (k, v) for k, v in values.items() if v is not None)


def parse_kv(text):
    """{key: value} of key=value lines, one pair of surrounding double quotes removed; the first
    line of a key wins."""
    result = {}
    for line in text.splitlines():
        if "=" not in line:
            continue
        key, value = line.split("=", 1)
        key, value = key.strip(), value.strip()
        if len(value) >= 2 and value[0] == value[-1] == '"':
            value = value[1:-1]
        result.setdefault(key, value)
    return result


def kernel_has(fstype):
    with open("/proc/filesystems") as f:
        return any(line.split()[-1] == fstype for line in f if line.strip())


def _file_data(value):
    """(bytes, mode) of a scenario file value: data or (data, mode)."""
    data, mode = value if isinstance(value, tuple) else (value, 0o644)
    return (data.encode() if isinstance(data, str) else data), mode


_live = weakref.WeakSet()


@atexit.register
def _close_all():
    for unit in list(_live):
        unit.close()


class ApplianceError(RuntimeError):
    pass


class ProbeResult:
    """Outcome of a probe call: returncode, stdout, stderr and fields ({name: value} of the
    "name=value" lines the probe printed)."""

    def __init__(self, proc):
        self.returncode, self.stdout, self.stderr = proc.returncode, proc.stdout, proc.stderr
        self.fields = {}
        for line in proc.stdout.splitlines():
            if "=" in line:
                key, value = line.split("=", 1)
                self.fields.setdefault(key, value)

    def __repr__(self):
        return "ProbeResult(%d, %r, %r)" % (self.returncode, self.stdout, self.stderr)


class Appliance:
    """One simulated unit. Keywords: see SCENARIO. Use as a context manager or call close()."""

    def __init__(self, **scenario):
        unknown = set(scenario) - set(SCENARIO)
        if unknown:
            raise TypeError("unknown scenario keys: %s" % ", ".join(sorted(unknown)))
        self.scenario = dict(SCENARIO, **scenario)
        if self.scenario["patch"] is not None and self.scenario["patch"].get("updater", True):
            if not os.path.exists(updater_binary()):
                import pytest  # only here: the installed trial runs without pytest
                pytest.skip("the updater is not built: %s" % updater_binary())
        self.token = "testbed-" + secrets.token_hex(4)
        self.scratch = "/tmp/" + self.token        # inside the namespace
        self.root = self.scratch + "/root"         # the unit's /, inside the namespace
        self.devices = {}                          # unit device name -> loop device
        self.block_logs = {}                       # unit device name -> (its block log, the logged file)
        self.loops = []                            # every loop device bound for this unit
        self._background = []
        self._helpers = set()                      # unit paths of the test bed's helpers put in
        self._helper = None
        self._flag_fd = -1
        self._flag_bytes = b""
        self._syslog = None
        self.fs = None
        self.closed = False
        _live.add(self)
        try:
            self._start_helper()
            self._lay_out()
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ------------------------------------------------------------------------------------------
    # Running commands
    # ------------------------------------------------------------------------------------------
    def command(self, argv, cwd="/", env=None, preload_nosleep=True, preload=()):
        """The host command line that runs argv chrooted in the unit; preload: further libraries
        of the unit for LD_PRELOAD, after libnosleep.so."""
        environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C"}
        # The shortcut needs the test bed's helpers: a trial of an installed build has none.
        preload_nosleep = preload_nosleep and NOSLEEP_LIB in self._helpers
        libraries = ([NOSLEEP_LIB] if preload_nosleep else []) + list(preload)
        if libraries:
            environment["LD_PRELOAD"] = ":".join(libraries)
        # Sanitizer settings of a sanitizer build's test run reach the programs in the unit.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ:
                environment[name] = os.environ[name]
        for key, value in (env or {}).items():
            if value is None:
                environment.pop(key, None)
            else:
                environment[key] = value
        if not argv or "=" in argv[0]:
            raise ValueError("bad argv: %r" % (argv,))
        launcher = [NOSLEEP_EXEC] if preload_nosleep and updater_is_static() else []
        # Into the unit's PID namespace, with the unit's root and working directory set before
        # nsenter forks: no process of the unit ever has the machine's root or a directory of it.
        root = self._host(self.root)
        return (["nsenter", "-t", str(self.pid), "-m", "-i", "--pid=%s/proc/1/ns/pid" % root,
                 "--root=" + root, "--wd=" + root, "--"] + launcher
                + ["/usr/bin/env", "-i", "-C", cwd]
                + ["%s=%s" % kv for kv in environment.items()] + list(argv))

    def run(self, argv, cwd="/", env=None, preload_nosleep=True, timeout=120, input=None, preload=()):
        """Runs argv in the unit as root, chrooted, in directory cwd, with a small fixed
        environment (PATH, HOME, LANG) updated by env (None removes a variable). argv[0] is passed
        as given, e.g. "/volume1/upd@te/updater". preload_nosleep: sleeps return at once;
        preload: further libraries of the unit for LD_PRELOAD.
        Returns subprocess.CompletedProcess: returncode (the exit status 0..255, or -signal),
        stdout and stderr as text. On timeout every process of the unit is killed and
        subprocess.TimeoutExpired is raised."""
        cmd = self.command(argv, cwd, env, preload_nosleep, preload)
        try:
            proc = subprocess.run(cmd, input=input.encode() if isinstance(input, str) else input,
                                  stdin=subprocess.DEVNULL if input is None else None,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill_all()
            raise
        return subprocess.CompletedProcess(argv, proc.returncode,
                                           proc.stdout.decode(errors="replace"),
                                           proc.stderr.decode(errors="replace"))

    def start(self, argv, cwd="/", env=None, preload_nosleep=True, preload=()):
        """Starts argv in the unit in the background (as run()); returns the subprocess.Popen,
        with stdout and stderr as pipes. Processes still running at close() are killed."""
        proc = subprocess.Popen(self.command(argv, cwd, env, preload_nosleep, preload),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        self._background.append(proc)
        return proc

    def sh(self, script, **kwargs):
        """run(["/bin/sh", "-c", script], ...)."""
        return self.run(["/bin/sh", "-c", script], **kwargs)

    def kill_all(self):
        """Kills every process running in the unit."""
        return self._request("killall")

    def probe(self, operation, *args, **kwargs):
        """Runs the test driver: probe OPERATION ARGS... (see tests/probe/probe.cpp)."""
        return ProbeResult(self.run([PROBE, operation] + [str(a) for a in args], **kwargs))

    # ------------------------------------------------------------------------------------------
    # What the update service and the operator see
    # ------------------------------------------------------------------------------------------
    def read_file(self, path):
        """Bytes of a file of the unit, or None when it does not exist (a /proc file of a process that
        ended while it was read counts as absent: the kernel then answers ESRCH)."""
        try:
            return self.fs.read(path)
        except (FileNotFoundError, ProcessLookupError):
            return None

    def read_text(self, path):
        data = self.read_file(path)
        return None if data is None else data.decode(errors="replace")

    def write_file(self, path, data, mode=0o644):
        """Writes a file of the unit (parents created; a file or link there is replaced)."""
        self.fs.write(path, data, mode)

    def exists(self, path):
        return self.fs.exists(path)

    def progress(self):
        """(letter, value) of the progress file's leading record, or None without the file."""
        text = self.read_text("/tmp/update.progress")
        if text is None:
            return None
        match = re.match(r"([A-Z]):(-?\d+):", text)
        if not match:
            raise ValueError("unreadable progress record: %r" % text)
        return match.group(1), int(match.group(2))

    def message(self):
        """{key: value} of the message file /tmp/update.message, or None without it."""
        text = self.read_text("/tmp/update.message")
        return None if text is None else parse_kv(text)

    def reason(self):
        """{key: value} of the reason file /tmp/customized_reason, or None without it."""
        text = self.read_text("/tmp/customized_reason")
        return None if text is None else parse_kv(text)

    def update_log(self):
        """Messages of the update log /var/log/plimupdate.log, time stamps removed."""
        return [line.split("\t", 1)[1] if "\t" in line else line
                for line in self.update_log_lines()]

    def update_log_lines(self):
        """Lines of the update log as written ("<time>\\t<message>")."""
        text = self.read_text("/var/log/plimupdate.log")
        return [] if text is None else text.splitlines()

    def syslog(self):
        """Every syslog message sent to /dev/log so far: [SyslogMessage(priority, text)]."""
        return self._syslog.messages()

    def syslog_texts(self, priority=None):
        """Texts of the syslog messages, only those of one priority when given."""
        return [m.text for m in self.syslog() if priority is None or m.priority == priority]

    def clear_syslog(self):
        self._syslog.clear()

    def install_flag_writes(self):
        """Every byte written to /proc/sys/kernel/plim_install_flag so far, as text ("1010")."""
        if self._flag_fd >= 0:
            while True:
                try:
                    chunk = os.read(self._flag_fd, 4096)
                except BlockingIOError:
                    break
                if not chunk:
                    break
                self._flag_bytes += chunk
        return self._flag_bytes.decode(errors="replace")

    def install_flag_level(self):
        """Raises minus lowers of the install flag so far (0 when balanced)."""
        writes = self.install_flag_writes()
        return writes.count("1") - writes.count("0")

    def volume_path(self, *parts, volume="/volume1"):
        """The unit path of a file on a volume: volume_path("upd@te", "VERSION")."""
        return posixpath.join(volume, *parts)

    def volume_files(self, volume="/volume1", sub=""):
        """{relative path: bytes} of the regular files on a volume (below sub)."""
        return self.fs.files(posixpath.join(volume, sub))

    def volume_free_kib(self, volume="/volume1"):
        st = self.fs.statvfs(volume)
        return st.f_bavail * st.f_frsize // 1024

    def device_files(self, name):
        """{relative path: bytes} of the regular files on a block device of the unit ("plimboot2",
        "sda1", "md0"), read through a read-only mount of it outside the unit's view."""
        loop = self.devices[name]
        point = "%s/inspect/%s" % (self.scratch, name)
        self._exec(["mkdir", "-p", point])
        if self._exec(["mount", "-o", "ro", loop, point], check=False)["rc"] != 0:
            # Still mounted read-write in the unit: a second mount must share that state.
            self._exec(["mount", loop, point])
        try:
            view = UnitFS("/proc/%d/root%s" % (self.pid, point))
            try:
                return view.files("/")
            finally:
                view.close()
        finally:
            self._exec(["umount", point])

    def block_log(self, name):
        """(image at the start, log bytes) of a device on the logging block device ("plimboot2");
        read the log with blocklog_records.read_log()."""
        # An open lets the device check its watch once more, after the last request of the run.
        os.close(os.open(self._host(self.block_logs[name][1]), os.O_RDONLY))
        path = self._host(self.block_logs[name][0])
        with open(path + ".base", "rb") as base, open(path, "rb") as log:
            return base.read(), log.read()

    def watch_block_log(self, name, label, files, records=None):
        """Has the logging block device of a device mark its log with label at the first request that
        arrives once the unit's files hold their content ({unit path: bytes}) and each record file a
        line naming its archive with the archive's size ({unit path: (name, size)}); see blocklog.py."""
        watch = {"label": label,
                 "files": {self.root + path: hashlib.sha256(data).hexdigest() for path, data in files.items()},
                 "records": {self.root + path: list(entry) for path, entry in (records or {}).items()}}
        path = self._host(self.block_logs[name][0]) + ".watch"
        with open(path + ".tmp", "w") as f:
            json.dump(watch, f)
        os.rename(path + ".tmp", path)

    def boot_files(self, n):
        """Files on /dev/plimboot<n> (1 factory, 2 boot images)."""
        return self.device_files("plimboot%d" % n)

    def system_files(self):
        """Files on the disks' system partition (/dev/sda1 or /dev/md0)."""
        return self.device_files("md0" if "md0" in self.devices else "sda1")

    def hold_device(self, name, exclusive=True):
        """Keeps a unit block device open from outside the unit; exclusively, a mount of it
        fails with EBUSY. Returns a handle for release_device()."""
        return self._request("hold", path=self.devices[name], exclusive=exclusive)

    def release_device(self, handle):
        self._request("release", handle=handle)

    # -- recorders -------------------------------------------------------------------------
    def install_recorder(self, path, status=0):
        """Puts the call recorder at path in the unit: each call is logged (recorded_calls())
        and exits with status (set_recorder_status() changes it)."""
        if "'" in path:
            raise ValueError(path)
        template = open(build_path("bin", "standin", "recorder")).read()
        self.fs.write(path, template.replace("@NAME@", path).replace("@KEY@", path.replace("/", "_")), 0o755)
        self.set_recorder_status(path, status)

    def set_recorder_status(self, path, status):
        self.fs.write("%s/status/%s" % (RECORDER_DIR, path.replace("/", "_")), "%d\n" % status)

    def recorded_calls(self, name=None):
        """[argv] of every recorded call in order, argv[0] being the recorder's path; only those
        of one recorder when name is given."""
        data = self.read_file(RECORDER_DIR + "/calls") or b""
        items = data.split(b"\0")
        calls, i = [], 0
        while i < len(items) - 1:
            count = int(items[i])
            argv = [x.decode(errors="replace") for x in items[i + 1:i + 1 + count]]
            i += 1 + count
            if name is None or argv[0] == name:
                calls.append(argv)
        return calls

    # -- builders ----------------------------------------------------------------------------
    def write_version(self, values):
        """/etc.defaults/VERSION from a dict (or exact text)."""
        self.fs.write("/etc.defaults/VERSION", kv_text(values))

    def write_pliminfo(self, values):
        """/etc.defaults/pliminfo.conf from a dict (or exact text)."""
        self.fs.write("/etc.defaults/pliminfo.conf", kv_text(values))

    def add_package(self, identifier, enabled=True):
        """A package under /var/packages/<identifier>, with its enabled marker when enabled."""
        self.fs.makedirs("/var/packages/%s" % identifier)
        if enabled:
            self.fs.write("/var/packages/%s/enabled" % identifier, "")

    def write_ccc(self, runccc="yes", incompatible_upgrading=False, override=None,
                  force_incompatible=False):
        """Cluster tooling files: cccinfo.conf with runccc, the incompatible.upgrading marker,
        the override record in /tmp (dict of vernum_compatible / critnum_compatible) and the
        force marker. Install the cluster programs with install_recorder()."""
        self.fs.write("/usr/plim/etc/ccc/cccinfo.conf", kv_text({"runccc": runccc}))
        if incompatible_upgrading:
            self.fs.write("/usr/plim/etc/ccc/incompatible.upgrading", "")
        if override is not None:
            self.fs.write("/tmp/ccc.compatibility.record.overwrite.qc", kv_text(override))
        if force_incompatible:
            self.fs.write("/tmp/.ccc.force.incompatible.upgrade", "")

    def write_service(self, name, definition, override=None, runtime=None):
        """Service files of one service: the definition (kind 0), the persistent override
        (kind 1) and the run-time settings (kind 2); dicts are written as JSON, str as is."""
        for kind, value in ((0, definition), (1, override), (2, runtime)):
            if value is None:
                continue
            path = ("/usr/plim/etc/plimservice.d/%s.cfg", "/usr/plim/etc/plimservice.override/%s.cfg",
                    "/run/plimservice/service/%s.cfg")[kind] % name
            self.fs.write(path, value if isinstance(value, str) else json.dumps(value, indent=1))

    def write_patch(self, volume="/volume1", version=DEFAULT_PATCH_VERSION, files=None,
                    updater=True):
        """The patch directory <volume>/upd@te: the updater binary (when updater), VERSION from
        version (dict, text or None for none) and further files {path: data or (data, mode)}.
        Returns the directory's unit path."""
        directory = posixpath.join(volume, "upd@te")
        self.fs.makedirs(directory)
        if updater:
            with open(updater_binary(), "rb") as f:
                self.fs.write(directory + "/updater", f.read(), 0o755)
        if version is not None:
            self.fs.write(directory + "/VERSION", kv_text(version))
        for path, value in (files or {}).items():
            data, mode = _file_data(value)
            self.fs.write(posixpath.join(directory, path), data, mode)
        return directory

    # ------------------------------------------------------------------------------------------
    # Set-up and teardown
    # ------------------------------------------------------------------------------------------
    def _start_helper(self):
        self._helper = subprocess.Popen(
            ["unshare", "-m", "-i", "-p", "-f", "--propagation", "private", "--kill-child",
             "/usr/bin/python3", "-B", os.path.join(HERE, "helper.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            cwd="/", start_new_session=True)
        tmpfs = [("/tmp", 0o1777), ("/var/log", 0o755), ("/run", 0o755)]
        self.pid = self._request("init", scratch=self.scratch, tmpfs=tmpfs)["pid"]
        self.fs = UnitFS(self._host(self.root))

    def _host(self, ns_path):
        """The path by which this process reaches a path of the namespace."""
        return "/proc/%d/root%s" % (self.pid, ns_path)

    def _request(self, op, **args):
        if self._helper is None or self._helper.poll() is not None:
            raise ApplianceError("the unit's helper is not running")
        self._helper.stdin.write((json.dumps({"op": op, "args": args}) + "\n").encode())
        self._helper.stdin.flush()
        line = self._helper.stdout.readline()
        if not line:
            err = self._helper.stderr.read().decode(errors="replace")
            raise ApplianceError("the unit's helper ended: %s" % err.strip())
        reply = json.loads(line)
        if not reply["ok"]:
            raise ApplianceError("%s: %s" % (op, reply["error"]))
        return reply["result"]

    def _exec(self, argv, input=None, check=True):
        """Runs a machine tool inside the namespace, outside the chroot."""
        return self._request("exec", argv=argv, input=input, check=check)

    def _lay_out(self):
        s = self.scenario
        for n in (1, 2):
            if s["boot%d" % n] is not None:
                self._make_boot(n, s["boot%d" % n])
        if s["disk"] == "sda":
            self._make_sda(s["partitions"] or DEFAULT_PARTITIONS, s["system_files"])
        elif s["disk"] == "md0":
            self._make_md0(s["md0_size_mib"], s["system_files"])
        elif s["disk"] is not None:
            raise ValueError("disk must be 'sda', 'md0' or None")
        self._make_kernel_files(s["install_flag"], s["hw_version"])
        for path, spec in s["volumes"].items():
            self._make_volume(path, spec)
        if s["network_install"]:
            self.fs.remove("/initrd")
        else:
            self.fs.makedirs("/initrd")
        if s["version"] is not None:
            self.write_version(s["version"])
        if s["pliminfo"] is not None:
            self.write_pliminfo(s["pliminfo"])
        for identifier in s["packages"]:
            self.add_package(identifier)
        self._install_helpers(s["insmod_status"], s["rmmod_status"])
        if s["patch"] is not None:
            self.write_patch(**s["patch"])
        for path, value in s["files"].items():
            data, mode = _file_data(value)
            self.fs.write(path, data, mode)
        for path, spec in s["volumes"].items():
            self._settle_volume(path, spec)
        self._syslog = SyslogCapture(self._host(self.root + "/dev/log"))

    def _stage(self, name, files):
        """A staging directory (namespace path) holding files, for mke2fs -d."""
        stage = "%s/stage/%s" % (self.scratch, name)
        view = UnitFS(self._host(self.scratch))
        try:
            view.makedirs("/stage/" + name)
            for path, value in files.items():
                data, mode = _file_data(value)
                view.write(posixpath.join("/stage", name, path), data, mode)
        finally:
            view.close()
        return stage

    def _image(self, name, size_bytes):
        image = "%s/images/%s.img" % (self.scratch, name)
        self._exec(["truncate", "-s", str(size_bytes), image])
        return image

    def _attach(self, name, image, offset=0, sizelimit=0, direct_io=False):
        info = self._request("attach", image=image, offset=offset, sizelimit=sizelimit, direct_io=direct_io)
        self.loops.append(info["device"])
        self.devices[name] = info["device"]
        self._mknod(name, info["numbers"])
        return info

    def _mknod(self, name, numbers):
        self._request("mknod", path="%s/dev/%s" % (self.root, name), major=numbers[0],
                      minor=numbers[1])

    def _make_boot(self, n, spec):
        fs = spec.get("fs", "ext2")
        size_kib = spec.get("size_kib", 4096)
        files = spec.get("files", {})
        name = "plimboot%d" % n
        image = self._image(name, size_kib * 1024)
        if fs in ("ext2", "ext3", "ext4"):
            stage = self._stage(name, files)
            self._exec(["mke2fs", "-q", "-F", "-t", fs, "-b", "1024", "-d", stage, image])
        elif fs == "vfat":
            self._exec(["mkfs.vfat", image])
        elif fs is not None:
            raise ValueError("boot%d: fs must be ext2, vfat or None" % n)
        mode = spec.get("block_log")
        if mode is None:
            self._attach(name, image)
        elif mode in ("direct", "buffered"):
            disk = "%s/blocklog/%s" % (self.scratch, name)
            log = "%s/images/%s.log" % (self.scratch, name)
            self._request("block_log", image=image, mountpoint=disk, log=log)
            self.block_logs[name] = (log, disk + "/disk")
            self._attach(name, disk + "/disk", direct_io=mode == "direct")
        else:
            raise ValueError("boot%d: block_log must be 'direct', 'buffered' or absent" % n)
        if fs == "vfat" and files:
            if not kernel_has("vfat"):
                raise ApplianceError("files on a vfat boot partition need vfat in the kernel")
            point = "%s/inspect/%s" % (self.scratch, name)
            stage = self._stage(name, files)
            self._exec(["mkdir", "-p", point])
            self._exec(["mount", "-t", "vfat", self.devices[name], point])
            try:
                self._exec(["cp", "-r", stage + "/.", point])
            finally:
                self._exec(["umount", point])

    def _mke2fs_ext4(self, image, size_bytes, files, name, offset=0):
        stage = self._stage(name, files)
        self._exec(["mke2fs", "-q", "-F", "-t", "ext4", "-d", stage, "-E",
                    "offset=%d,lazy_itable_init=1,lazy_journal_init=1" % offset, image,
                    "%dk" % (size_bytes // 1024)])

    def _make_sda(self, partitions, system_files):
        script, layout, next_start = ["label: dos"], [], 2048
        for p in partitions:
            start = p.get("start", next_start)
            size = p["size"] if "size" in p else p["size_mib"] * 2048
            script.append("start=%d, size=%d, type=%s" % (start, size, p.get("type", "83")))
            layout.append((start, size, p.get("fs")))
            next_start = start + size
        end = max(start + size for start, size, _ in layout)
        image = self._image("sda", (end + 2048) * 512)
        self._exec(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", image],
                   input="\n".join(script) + "\n")
        for number, (start, size, fs) in enumerate(layout, 1):
            if fs == "ext4":
                self._mke2fs_ext4(image, size * 512, system_files if number == 1 else {},
                                  "sda%d" % number, offset=start * 512)
            elif fs is not None:
                raise ValueError("partition %d: fs must be ext4 or absent" % number)
        self._attach("sda", image)
        # Partition nodes are loop devices over the partitions' byte ranges of the same image:
        # they need no partition-table support in the kernel (this machine's has none), and the
        # table itself is still read from /dev/sda.
        for number, (start, size, _) in enumerate(layout, 1):
            self._attach("sda%d" % number, image, offset=start * 512, sizelimit=size * 512)

    def _make_md0(self, size_mib, system_files):
        image = self._image("md0", size_mib << 20)
        self._mke2fs_ext4(image, size_mib << 20, system_files, "md0")
        self._attach("md0", image)

    def _make_kernel_files(self, install_flag, hw_version):
        if install_flag:
            path = "/proc/sys/kernel/plim_install_flag"
            self.fs.mkfifo(path, 0o644)
            # Held open for reading so every byte written can be counted.
            self._flag_fd = self.fs.open(path, os.O_RDONLY | os.O_NONBLOCK)
        if hw_version is not None:
            self.fs.write("/proc/sys/kernel/plim_hw_version", hw_version + "\n")

    @staticmethod
    def _volume_spec(spec):
        return spec if isinstance(spec, dict) else {"free_kib": spec}

    def _make_volume(self, path, spec):
        if not re.fullmatch(r"/volume[A-Za-z]*\d*", path):
            raise ValueError("not a volume path: %s" % path)
        spec = self._volume_spec(spec)
        self.fs.makedirs(path)
        # Room for the laid-out files first; _settle_volume() sets the final size.
        size_kib = spec["free_kib"] + 256 * 1024
        self._exec(["mount", "-t", "tmpfs", "-o", "size=%dk,mode=0755" % size_kib,
                    "testbed-volume", self.root + path])

    def _settle_volume(self, path, spec):
        spec = self._volume_spec(spec)
        st = self.fs.statvfs(path)
        used_kib = (st.f_blocks - st.f_bfree) * st.f_frsize // 1024
        size_kib = used_kib + spec["free_kib"]
        options = "remount,size=%dk" % size_kib
        if spec.get("readonly"):
            options += ",ro"
        self._exec(["mount", "-o", options, self.root + path])

    def _install_helpers(self, insmod_status, rmmod_status):
        standins = (("standin/cksum", "/usr/bin/cksum"), ("standin/sfdisk", "/sbin/sfdisk"),
                    ("testbed/probe", PROBE), ("testbed/libnosleep.so", NOSLEEP_LIB),
                    ("testbed/nosleep-exec", NOSLEEP_EXEC),
                    ("testbed/libkillpoint.so", KILLPOINT_LIB),
                    ("mkpatch", MKPATCH))
        for source, target in standins:
            path = build_path("bin", source)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    self.fs.write(target, f.read(), 0o755)
                self._helpers.add(target)
        if os.path.exists(build_path("bin", "standin", "recorder")):
            self.install_recorder("/sbin/insmod", insmod_status)
            self.install_recorder("/sbin/rmmod", rmmod_status)

    def close(self):
        """Releases everything: processes, mounts (with the namespace) and loop devices. Safe to
        call more than once; also runs at interpreter exit."""
        if self.closed:
            return
        self.closed = True
        _live.discard(self)
        for proc in self._background:
            if proc.poll() is None:
                proc.kill()
        if self._syslog is not None:
            self._syslog.close()
        if self._flag_fd >= 0:
            os.close(self._flag_fd)
            self._flag_fd = -1
        if self.fs is not None:
            self.fs.close()
        if self._helper is not None:
            try:
                if self._helper.poll() is None:
                    self._helper.stdin.write(b'{"op": "quit"}\n')
                    self._helper.stdin.flush()
            except OSError:
                pass
            try:
                self._helper.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self._helper.pid, 9)
                self._helper.wait()
            for stream in (self._helper.stdin, self._helper.stdout, self._helper.stderr):
                stream.close()
        for proc in self._background:
            proc.wait()
            for stream in (proc.stdout, proc.stderr):
                stream.close()
        self._release_loops()

    def _release_loops(self):
        """The loop devices detach themselves once the namespace's mounts are gone; that happens
        shortly after the helper ends. Detach by hand what is still bound to this unit's images."""
        deadline = time.monotonic() + 10
        pending = list(self.loops)
        while pending and time.monotonic() < deadline:
            pending = [d for d in pending if self.token in (loop_backing_file(d) or "")]
            if pending:
                time.sleep(0.05)
        for device in pending:
            subprocess.run(["losetup", "-d", device], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        still = [d for d in pending if self.token in (loop_backing_file(d) or "")]
        if still:
            raise ApplianceError("loop devices still bound after teardown: %s" % ", ".join(still))
