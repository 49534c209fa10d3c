"""The unit's update service (service/apply-patch, started by updater-patch@.service): with trusted keys,
only a patch that the unit's own mkpatch verifies reaches the patch's updater, which runs from the patch
directory with -v VOLUME and whose status is the service's; a forged, unsigned or foreign patch never
starts it (72). One update runs at a time on the unit, across volumes (70)."""

import os
import shutil
import subprocess
import time

import pytest

from appliance import MKPATCH, TRUSTED_KEYS_DIR, build_path
from full_patch import PATCH_DIR, make_updatable_unit, seal
from test_signed_patches import keys, sign, trust  # noqa: F401 (keys is a fixture)

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Where the unit's service lives in the unit, as the unit package lays it out.
SERVICE_DIR = "/usr/lib/updater/unit"
SERVICE = SERVICE_DIR + "/apply-patch"
MARK = "/run/updater-ran"
REFUSED, BUSY = 72, 70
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
        with open(os.path.join(REPO, "service", "apply-patch"), "rb") as f:
            unit.write_file(SERVICE, f.read(), mode=0o755)
        with open(build_path("bin", "mkpatch"), "rb") as f:
            unit.write_file(SERVICE_DIR + "/mkpatch", f.read(), mode=0o755)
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
    r = unit.run([SERVICE, "/volume1"])
    assert r.returncode == REFUSED, (r.returncode, r.stderr)
    assert because in r.stdout + r.stderr, r.stdout + r.stderr
    assert updater_runs(unit) == []
    assert unit.progress() is None  # nothing of the patch ran, so nothing reported


def test_a_unit_without_keys_runs_the_patch_as_before_and_says_so(make_appliance, keys):
    unit = service_unit(make_appliance, keys, signer=None, trusted=())
    r = unit.run([SERVICE, "/volume1"])
    assert r.returncode == 42
    assert "the authenticity of the patch is not checked" in r.stderr
    assert updater_runs(unit) == [(PATCH_DIR, "./updater -v /volume1")]


@pytest.mark.parametrize("volume", ["/volume1/../etc", "/etc", "/volume1 -x", "/volume"])
def test_only_a_data_volume_is_taken(make_appliance, keys, volume):
    unit = service_unit(make_appliance, keys)
    r = unit.run([SERVICE, volume])
    assert r.returncode == 2 and "not a data volume" in r.stderr
    assert updater_runs(unit) == []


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
    unit.write_file("/run/release", b"")
    assert first.wait(timeout=60) == 42
    assert len(updater_runs(unit)) == 1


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
    shutil.copy(os.path.join(REPO, "service", "apply-patch"), program)
    # The machine's own units too: the service's default dependencies (sysinit.target, ...) must resolve.
    shutil.copytree("/lib/systemd/system", root / "lib" / "systemd" / "system", symlinks=True)
    units = root / "etc" / "systemd" / "system"
    units.mkdir(parents=True)
    shutil.copy(unit_file, units)
    r = subprocess.run(["systemd-analyze", "verify", "--root=%s" % root, "--man=no",
                        "updater-patch@volume1.service"], capture_output=True, text=True)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
