"""The unit's update service (apply-patch, started by updater-patch@.service): it receives a packed patch
into VOLUME/upd@te when given a source; with trusted keys, only a patch that the unit's own mkpatch
verifies reaches the patch's updater, which the service becomes (./updater -v VOLUME from the patch
directory), so that its status is the service's and a stop reaches it; a forged, unsigned or foreign
patch never starts it (72). One update runs at a time on the unit, across volumes (70), under the one
run lock that the service hands to the updater. Every end before the updater runs leaves its records."""

import io
import os
import shutil
import subprocess
import tarfile
import time

import pytest

from appliance import MKPATCH, TRUSTED_KEYS_DIR, build_path
from appliance.full_patch import PATCH_DIR, make_updatable_unit, patch_files, seal
from test_concurrent_runs import BIOS_MODULE, GATE, TESTBED, TOOL_STARTED, release, wait_for
from test_signed_patches import keys, sign, trust  # noqa: F401 (keys is a fixture)
from test_update_flow import FAILED

# Where the unit's service lives in the unit, as the unit package lays it out.
SERVICE_DIR = "/usr/lib/updater/unit"
SERVICE = SERVICE_DIR + "/apply-patch"
MARK = "/run/updater-ran"
REFUSED, BUSY, STOPPED, NO_PATCH, NOT_RECEIVED, OPTION = 72, 70, 71, 3, 74, 21
RUN_LOCK = "/run/plimupdate.lock"
# The patch's updater as a recorder: its working directory and command line, then status 42 (or it
# waits for /run/release first when the patch says so).
RECORDING_UPDATER = b"""#!/bin/sh
{ pwd; echo "$0 $*"; } >>/run/updater-ran
if [ -e slow ]; then while [ ! -e /run/release ]; do sleep 0.05; done; fi
exit 42
"""


def service_unit(make_appliance, keys, signer="release", trusted=("release",), updater=RECORDING_UPDATER,
                 extra=None, installed=False, **scenario):
    """A unit with the service, the given keys trusted and a patch signed by signer (None: unsigned) whose
    updater is updater (None: the real one). The service is this tree's, put where the unit package puts
    it, unless installed: then the unit has the machine's (the unit is a copy of the machine)."""
    unit = make_updatable_unit(make_appliance, **scenario)
    if not installed:
        for program in ("apply-patch", "mkpatch"):
            with open(build_path("bin", program), "rb") as f:
                unit.write_file(SERVICE_DIR + "/" + program, f.read(), mode=0o755)
    if updater is not None:
        unit.write_file(PATCH_DIR + "/updater", updater, mode=0o755)
    for name, data in (extra or {}).items():
        unit.write_file(PATCH_DIR + "/" + name, data)
    seal(unit)
    if signer:
        sign(unit, keys[signer][0])
    for name in trusted:
        trust(unit, keys[name][1], name=name + ".pub")
    return unit


def updater_runs(unit):
    """[(working directory, command line)] of each start of the patch's recording updater."""
    lines = (unit.read_text(MARK) or "").splitlines()
    return list(zip(lines[0::2], lines[1::2]))


def last_run(unit):
    """The reports a last run left: a success and an operator's message."""
    unit.write_file("/tmp/update.progress", b"R:0:      ")
    unit.write_file("/tmp/update.message", b'extramsg="of the last run"\n')


def assert_ended_before_the_updater(unit, status, message):
    """The service ended with status before the patch's updater ran, and reported it as its own."""
    assert updater_runs(unit) == []
    assert unit.progress() == ("A", -status)
    assert unit.update_log()[-1] == FAILED % status
    assert message in unit.message()["extramsg"], unit.message()


def test_a_patch_signed_by_a_trusted_key_reaches_its_updater_whose_status_is_the_services(make_appliance, keys):
    unit = service_unit(make_appliance, keys)
    r = unit.run([SERVICE, "/volume1"])
    assert r.returncode == 42, r.stderr
    assert updater_runs(unit) == [(PATCH_DIR, "./updater -v /volume1")]


def test_the_real_updater_installs_a_signed_patch_through_the_service(make_appliance, keys):
    unit = service_unit(make_appliance, keys, updater=None)
    r = unit.run([SERVICE])
    assert (r.returncode, unit.progress()) == (0, ("R", 0)), r.stderr
    assert any("the patch is authentic" in t for t in unit.syslog_texts(6))


def forge(unit):
    unit.write_file(PATCH_DIR + "/updater", RECORDING_UPDATER.replace(b"exit 42", b"exit 0 # forged"), mode=0o755)


def strip_signature(unit):
    unit.fs.remove(PATCH_DIR + "/SHA256SUMS.sig")


def plant_group_writable(unit):
    unit.write_file(PATCH_DIR + "/packages/extra.spk", b"x", mode=0o664)


def key_file_not_roots(unit):
    assert unit.sh("chown 1000 %s/release.pub" % TRUSTED_KEYS_DIR).returncode == 0


def open_key_directory(unit):
    assert unit.sh("chmod 0777 %s" % TRUSTED_KEYS_DIR).returncode == 0


@pytest.mark.parametrize("signer, trusted, after, because", [
    ("release", ("release",), forge, "does not match the signed manifest"),
    (None, ("release",), None, "SHA256SUMS"),
    ("release", ("release",), strip_signature, "SHA256SUMS.sig"),
    ("stranger", ("release",), None, "does not verify"),
    ("release", ("release",), key_file_not_roots, "no usable trusted key"),
    ("release", ("release",), open_key_directory, "not a directory of root's alone"),
    ("release", ("release",), plant_group_writable, "not root's alone"),
], ids=["forged-updater", "unsigned", "signature-removed", "foreign-signer", "key-file-not-roots",
        "key-directory-open", "patch-file-group-writable"])
def test_a_patch_the_unit_cannot_trust_never_reaches_its_updater(make_appliance, keys, signer, trusted, after,
                                                                   because):
    unit = service_unit(make_appliance, keys, signer=signer, trusted=trusted)
    if after:
        after(unit)
    last_run(unit)
    r = unit.run([SERVICE, "/volume1"])
    assert r.returncode == REFUSED, (r.returncode, r.stderr)
    assert because in r.stdout + r.stderr, r.stdout + r.stderr
    assert_ended_before_the_updater(unit, REFUSED, "The update was refused")


def test_a_unit_without_keys_runs_the_patch_as_before_and_says_so(make_appliance, keys):
    unit = service_unit(make_appliance, keys, signer=None, trusted=())
    r = unit.run([SERVICE, "/volume1"])
    assert r.returncode == 42
    assert "the authenticity of the patch is not checked" in r.stderr
    assert updater_runs(unit) == [(PATCH_DIR, "./updater -v /volume1")]


def patch_directory_a_link(unit):
    assert unit.sh("mv %s /volume1/elsewhere && ln -s elsewhere %s" % (PATCH_DIR, PATCH_DIR)).returncode == 0


@pytest.mark.parametrize("args, prepare, exit_status, reason", [
    (["/volume1/../etc"], None, 255, "not a data volume"),
    (["/etc"], None, 255, "not a data volume"),
    (["/volume1 -x"], None, 255, "not a data volume"),
    (["/volume"], None, 255, "not a data volume"),
    (["/volume1", "--trusted"], None, 255, "not a patch file or an http(s) URL"),
    (["/volume1", "/run/patch.tar", "more"], None, 255, "too many arguments"),
    (["/volume2"], None, NO_PATCH, "no patch directory"),
    (["/volume1"], patch_directory_a_link, NO_PATCH, "no patch directory"),
], ids=["dot-dot", "not-a-volume", "space", "no-number", "option-as-source", "three-arguments",
        "volume-without-patch", "patch-directory-a-link"])
def test_a_start_without_a_patch_to_apply_is_reported(make_appliance, keys, args, prepare, exit_status, reason):
    unit = service_unit(make_appliance, keys)
    if prepare:
        prepare(unit)
    last_run(unit)
    r = unit.run([SERVICE] + args)
    assert r.returncode == exit_status and reason in r.stderr, (r.returncode, r.stderr)
    assert_ended_before_the_updater(unit, OPTION if exit_status == 255 else exit_status, reason)


def test_a_second_start_while_one_runs_is_refused_also_for_another_volume(make_appliance, keys):
    unit = service_unit(make_appliance, keys, extra={"slow": b"wait for /run/release\n"},
                        volumes={"/volume1": 1024 * 1024, "/volume2": 64 * 1024})
    first = unit.start([SERVICE, "/volume1"])
    deadline = time.monotonic() + 60
    while not updater_runs(unit) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert updater_runs(unit), first.stderr.read() if first.poll() is not None else "no start"
    for volume in ("/volume1", "/volume2"):
        r = unit.run([SERVICE, volume], timeout=30)
        assert r.returncode == BUSY and "another update runs" in r.stderr, (volume, r.returncode, r.stderr)
    assert unit.progress() == ("A", -BUSY)
    assert unit.update_log().count(FAILED % BUSY) == 2
    unit.write_file("/run/release", b"")
    assert first.wait(timeout=60) == 42
    assert len(updater_runs(unit)) == 1


# A BIOS flash that waits for the test, then says it ended whole and what it saw of the lock's variable.
FLASHED = TESTBED + "/flashed"
HELD_FLASH = """#!/bin/sh
echo $$ >> %s
read line < %s
echo "${UPDT_RUN_LOCK_FD-unset}" > %s
""" % (TOOL_STARTED, GATE, FLASHED)
PID_FILE = TESTBED + "/service.pid"


def flashing_unit(make_appliance, keys):
    """A unit that trusts the release key, with a signed patch of the real updater whose BIOS flash is held."""
    files = patch_files(extra={"bios.ROM": b"rom", "platform.ini": b"[ini]", "H2OFFT-Lx64": (HELD_FLASH.encode(), 0o755)})
    unit = service_unit(make_appliance, keys, updater=None, files=files)
    unit.write_file(BIOS_MODULE, "ko")
    unit.fs.mkfifo(GATE)
    return unit


def start_flashing(unit, argv):
    """Starts argv (its process id in PID_FILE) and returns once the flash tool waits."""
    proc = unit.start(["/bin/sh", "-c", 'echo $$ > %s; exec "$@"' % PID_FILE, "sh"] + argv)
    wait_for(lambda: unit.exists(TOOL_STARTED) or proc.poll() is not None, "the flash tool to start", 120)
    assert proc.poll() is None, proc.stderr.read()
    return proc


@pytest.mark.parametrize("holder", [[SERVICE, "/volume1"], [PATCH_DIR + "/updater", "-b", PATCH_DIR]],
                         ids=["service", "updater"])
def test_the_service_is_refused_while_an_update_holds_the_unit(make_appliance, keys, holder):
    """The updater the service became keeps the service's lock; an updater started alone takes the same one."""
    unit = flashing_unit(make_appliance, keys)
    proc = start_flashing(unit, holder)
    r = unit.run([SERVICE, "/volume1"], timeout=30)
    assert r.returncode == BUSY and "another update runs" in r.stderr, (r.returncode, r.stderr)
    assert unit.update_log().count(FAILED % BUSY) == 1
    release(unit)
    assert proc.wait(timeout=120) == 0, unit.syslog_texts(3)
    # The flash tool, a child of the updater, never sees the descriptor's name.
    assert unit.read_text(FLASHED) == "unset\n"


def test_a_stop_during_the_bios_flash_lets_the_flash_end_whole(make_appliance, keys):
    """A stop as KillMode=mixed sends it: TERM to the service's main process alone, which is the updater."""
    unit = flashing_unit(make_appliance, keys)
    proc = start_flashing(unit, [SERVICE, "/volume1"])
    pid = unit.read_text(PID_FILE).strip()
    assert unit.read_text("/proc/%s/cmdline" % pid).split("\0")[:3] == ["./updater", "-v", "/volume1"]
    assert unit.sh("kill -TERM %s" % pid).returncode == 0
    time.sleep(0.5)
    assert proc.poll() is None and not unit.exists(FLASHED)   # the flash goes on
    release(unit)
    assert proc.wait(timeout=120) == STOPPED
    assert unit.read_text(FLASHED) == "unset\n"
    assert unit.progress()[1] == -STOPPED


@pytest.mark.parametrize("descriptor", ["9</etc/passwd", "9<%s" % RUN_LOCK, "9<&-", "x"],
                         ids=["another-file", "lock-file-opened-anew", "closed", "not-a-number"])
def test_the_updater_adopts_only_the_held_run_lock(make_appliance, keys, descriptor):
    unit = service_unit(make_appliance, keys, updater=None)
    holder = unit.start(["flock", RUN_LOCK, "sh", "-c", "touch /run/held; while [ ! -e /run/release ]; do sleep 1; done"])
    wait_for(lambda: unit.exists("/run/held"), "the lock holder")
    number, redirect = ("9", descriptor) if descriptor != "x" else ("x", "")
    r = unit.sh("UPDT_RUN_LOCK_FD=%s exec %s/updater -b %s %s" % (number, PATCH_DIR, PATCH_DIR, redirect))
    assert r.returncode == BUSY, (r.returncode, unit.syslog_texts(3))
    unit.write_file("/run/release", b"")
    assert holder.wait(timeout=30) == 0


NEW_TAR = "/run/new-patch.tar"


def packed(unit):
    """The unit's patch packed into NEW_TAR, and a file added to the patch directory that only the old one has."""
    r = unit.run([MKPATCH, "pack", PATCH_DIR, NEW_TAR])
    assert r.returncode == 0, r.stderr
    unit.write_file(PATCH_DIR + "/packages/old-only.spk", b"of the old patch")


@pytest.mark.parametrize("signer, trusted", [("release", ("release",)), (None, ())], ids=["keys", "no-keys"])
def test_a_patch_received_over_an_old_one_is_applied_alone(make_appliance, keys, signer, trusted):
    unit = service_unit(make_appliance, keys, signer=signer, trusted=trusted)
    packed(unit)
    r = unit.run([SERVICE, "/volume1", NEW_TAR])
    assert r.returncode == 42, r.stderr
    assert updater_runs(unit) == [(PATCH_DIR, "./updater -v /volume1")]
    assert not unit.exists(PATCH_DIR + "/packages/old-only.spk")


def hostile_tar(unit):
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, content in (("VERSION", b"majorversion=6\n"), ("../escaped", b"outside\n")):
            member = tarfile.TarInfo(name)
            member.size = len(content)
            tar.addfile(member, io.BytesIO(content))
    unit.write_file(NEW_TAR, data.getvalue())


def no_tar(unit):
    pass


def packed_with(change):
    """The unit's signed patch packed, then changed as a forger would ship it."""
    def make(unit):
        r = unit.run([MKPATCH, "pack", PATCH_DIR, NEW_TAR])
        assert r.returncode == 0, r.stderr
        unit.write_file(NEW_TAR, change(unit.read_file(NEW_TAR)))
    return make


def with_member(kind, mode=0o644, linkname=""):
    def change(raw):
        out = io.BytesIO()
        with tarfile.open(fileobj=io.BytesIO(raw)) as old, tarfile.open(fileobj=out, mode="w",
                                                                         format=tarfile.USTAR_FORMAT) as new:
            for member in old.getmembers():
                new.addfile(member, old.extractfile(member) if member.isfile() else None)
            extra = tarfile.TarInfo("planted")
            extra.type, extra.mode, extra.linkname = kind, mode, linkname
            new.addfile(extra, io.BytesIO(b"x") if kind == tarfile.REGTYPE else None)
            if kind == tarfile.REGTYPE:
                extra.size = 1
        return out.getvalue()
    return change


@pytest.mark.parametrize("make_source, status, message", [
    (hostile_tar, REFUSED, "The update was refused"),
    (packed_with(with_member(tarfile.SYMTYPE, linkname="/etc/shadow")), REFUSED, "a symbolic link"),
    (packed_with(with_member(tarfile.LNKTYPE, linkname="updater")), REFUSED, "a hard link"),
    (packed_with(with_member(tarfile.BLKTYPE)), REFUSED, "a block device"),
    (packed_with(with_member(tarfile.FIFOTYPE)), REFUSED, "a FIFO"),
    (packed_with(lambda raw: raw[:len(raw) // 2]), REFUSED, "cut short"),
    (no_tar, NOT_RECEIVED, "could not be received"),
], ids=["outside", "symlink", "hard-link", "device", "fifo", "truncated", "missing"])
def test_a_source_that_gives_no_patch_is_reported(make_appliance, keys, make_source, status, message):
    unit = service_unit(make_appliance, keys)
    make_source(unit)
    last_run(unit)
    r = unit.run([SERVICE, "/volume1", NEW_TAR])
    assert r.returncode == status, (r.returncode, r.stderr)
    assert_ended_before_the_updater(unit, status, message)
    assert not unit.exists("/volume1/escaped")
    assert not unit.exists(PATCH_DIR)   # nothing of the old patch stays to be taken for the new one


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_systemd_accepts_the_service_unit(tmp_path):
    """systemd-analyze verify on a root holding the unit file and the programs it starts."""
    unit_file = build_path("service", "updater-patch@.service")
    with open(unit_file) as f:
        text = f.read()
    exec_start = [line.split("=", 1)[1].split()[0] for line in text.splitlines() if line.startswith("ExecStart=")]
    assert len(exec_start) == 1 and exec_start[0].endswith("/apply-patch"), text
    root = tmp_path / "root"
    program = root / exec_start[0].lstrip("/")
    program.parent.mkdir(parents=True)
    shutil.copy(build_path("bin", "apply-patch"), program)
    # The machine's own units too: the service's default dependencies (sysinit.target, ...) must resolve.
    shutil.copytree("/lib/systemd/system", root / "lib" / "systemd" / "system", symlinks=True)
    units = root / "etc" / "systemd" / "system"
    units.mkdir(parents=True)
    shutil.copy(unit_file, units)
    r = subprocess.run(["systemd-analyze", "verify", "--root=%s" % root, "--man=no",
                        "updater-patch@volume1.service"], capture_output=True, text=True)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
