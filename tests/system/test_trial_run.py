"""The patch producer's trial run (tools/updater-trial) on patches made by tools/make-sample-patch: the
verdict and exit status of a good patch, of a patch for another model, and the inputs it refuses."""

import os
import re
import shutil
import signal
import subprocess
import tarfile

import pytest

from appliance import build_dir
from test_appliance import ESCAPE_SCRIPT, escape_name, escaped_to_the_machine

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TRIAL = os.path.join(REPO, "tools", "updater-trial")
MAKE_PATCH = os.path.join(REPO, "tools", "make-sample-patch")
TRIAL_ERROR = 125


def run(argv, timeout=300):
    env = dict(os.environ, UPDATER_BUILD_DIR=build_dir())
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env)


@pytest.fixture(scope="module")
def sample_patch(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("trial") / "patch")
    r = run([MAKE_PATCH, directory, "--rootfs-mib", "2", "--updater", os.path.join(build_dir(), "bin", "updater")])
    assert r.returncode == 0, r.stderr
    return directory


@pytest.fixture(scope="module")
def signed_patch(tmp_path_factory):
    """(patch directory signed with the release key, {name: public key file})."""
    directory = tmp_path_factory.mktemp("signed")
    public = {}
    for name in ("release", "stranger"):
        private = str(directory / (name + ".pem"))
        public[name] = str(directory / (name + ".pub"))
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", private], check=True)
        subprocess.run(["openssl", "pkey", "-in", private, "-pubout", "-out", public[name]], check=True)
    patch = str(directory / "patch")
    r = run([MAKE_PATCH, patch, "--rootfs-mib", "2", "--updater", os.path.join(build_dir(), "bin", "updater"),
             "--sign", str(directory / "release.pem")])
    assert r.returncode == 0, r.stderr
    return patch, public


@pytest.mark.parametrize("trusted, status", [("release", 0), ("stranger", 72)])
def test_a_unit_that_trusts_keys_takes_only_a_patch_signed_with_one(signed_patch, trusted, status):
    patch, public = signed_patch
    r = run([TRIAL, patch, "--brief", "--trust", public[trusted]])
    assert r.returncode == status, r.stdout + r.stderr
    assert "== the unit trusts 1 key: it installs signed patches only" in r.stdout
    flat = " ".join(r.stdout.split())  # long lines are wrapped
    if status == 0:
        assert "/volume1/upd@te: SHA256SUMS.sig verifies with a trusted key; 11 files match it" in flat
        assert r.stdout.rstrip().endswith("== verdict: INSTALLED: the update succeeded and everything verifies")
    else:
        assert "   final record A:-72" in r.stdout
        assert "   boot image partition: as before the run" in r.stdout
        assert "NOT AUTHENTIC: SHA256SUMS.sig: the signature does not verify with any trusted key" in flat
        assert "== verdict: REFUSED OR FAILED: status 72: The update was refused: the patch is not signed" in flat


def test_a_good_patch_from_an_archive_installs_and_verifies(sample_patch, tmp_path):
    archive = str(tmp_path / "patch.tar.gz")
    with tarfile.open(archive, "w:gz") as tar:
        tar.add(sample_patch, arcname="upd@te")
    keep = str(tmp_path / "unit")
    r = run([TRIAL, archive, "--release", "6.2-7321", "--keep", keep])
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    assert "== the patch tool's check: the patch verifies" in out
    # Without a terminal, one line per new record, in the order of the phases.
    phases = [line[1] for line in out.splitlines() if line.startswith("[")]
    assert phases[0] in "AP" and phases[-1] == "R" and "P" in phases
    assert "   changed  zImage (3145728 bytes)" in out
    assert "   PlimUpgrade.tar (" in out
    assert "   Congratulations!! The update has been completed!!" in out
    assert "   boot image partition: verifies" in out and "   staged archives: verify" in out
    assert out.rstrip().endswith("== verdict: INSTALLED: the update succeeded and everything verifies")
    assert os.path.exists(os.path.join(keep, "boot2", "zImage"))
    assert open(os.path.join(keep, "tmp", "update.progress")).read().startswith("R:0:")


@pytest.mark.parametrize("kind", ["--group", "--small", "--network-install", "--dual-head"])
def test_each_kind_of_unit_and_update_installs(sample_patch, kind):
    r = run([TRIAL, sample_patch, "--brief", kind])
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.rstrip().endswith("== verdict: INSTALLED: the update succeeded and everything verifies")


def test_a_patch_for_another_model_is_refused_with_the_updaters_status(sample_patch):
    r = run([TRIAL, sample_patch, "--model", "plim_arm_other"])
    assert r.returncode == 12, r.stdout + r.stderr
    assert "   final record A:-12" in r.stdout
    assert "   boot image partition: as before the run" in r.stdout
    assert r.stdout.rstrip().endswith("== verdict: REFUSED OR FAILED: status 12: the patch is for another model")


def test_a_boot_partition_that_reads_back_wrong_is_rolled_back(sample_patch):
    r = run([TRIAL, sample_patch, "--brief", "--bad-boot-media"])
    assert r.returncode == 21, r.stdout + r.stderr
    assert "   final record P:-21" in r.stdout
    # The new images never took the live names: nothing is put back, the prepared files are removed.
    assert "put back from the backup" not in r.stdout
    flat = " ".join(r.stdout.split())  # long lines are wrapped
    dropped = re.search(r"new boot files removed before they were put in place: ((?:[\w.]+, )*[\w.]+)", flat)
    assert dropped, r.stdout
    assert sorted(dropped.group(1).split(", ")) == sorted(["zImage", "rd.gz", "grub_cksum.plim", "checksum.plim"])
    assert "   boot image partition: as before the run" in r.stdout
    assert "== syslog" not in r.stdout


def test_too_little_room_shows_the_operators_message(sample_patch):
    r = run([TRIAL, sample_patch, "--release", "6.2-7200", "--free-kib", "1024"])
    assert r.returncode == 16, r.stdout + r.stderr
    # Long lines are wrapped to 80 columns.
    flat = " ".join(r.stdout.split())
    assert "operator's message: Insufficient capacity for update. Please make sure the volume has at least" in flat


def test_a_patch_script_cannot_write_on_the_machine(sample_patch, tmp_path):
    name = escape_name()
    patch = str(tmp_path / "patch")
    shutil.copytree(sample_patch, patch)
    with open(os.path.join(patch, "uboot_do_upd.sh"), "w") as f:
        f.write(ESCAPE_SCRIPT.replace("name=$1", "name=" + name))
    mkpatch = os.path.join(build_dir(), "bin", "mkpatch")
    cksum = os.path.join(build_dir(), "bin", "standin", "cksum")
    subprocess.run([mkpatch, "--cksum", cksum, "checksum", patch], check=True)
    r = run([TRIAL, patch, "--brief"])
    assert escaped_to_the_machine(name) == []
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.rstrip().endswith("== verdict: INSTALLED: the update succeeded and everything verifies")


def test_inputs_that_would_read_outside_the_patch_are_refused(sample_patch, tmp_path):
    hostile = str(tmp_path / "hostile.tar")
    with tarfile.open(hostile, "w") as tar:
        tar.add(os.path.join(sample_patch, "updater"), arcname="updater")
        tar.add(os.path.join(sample_patch, "VERSION"), arcname="../VERSION")
    linked = tmp_path / "linked"
    linked.mkdir()
    (linked / "updater").symlink_to("/bin/true")
    existing = tmp_path / "kept"
    existing.mkdir()
    for argv, message in [([hostile], "../VERSION: not taken"),
                          ([str(linked)], "updater: not a regular file"),
                          ([str(tmp_path / "missing")], "no such patch directory or archive"),
                          ([sample_patch, "--release", "6.2"], "expected MAJOR.MINOR-BUILD"),
                          ([sample_patch, "--keep", str(existing)], "already exists")]:
        r = run([TRIAL] + argv)
        assert r.returncode == TRIAL_ERROR and message in r.stderr, (argv, r.stdout, r.stderr)


def loop_devices():
    """The loop devices bound on this machine (the test bed's units each bind several)."""
    return set(subprocess.run(["losetup", "-a"], capture_output=True, text=True).stdout.splitlines())


def test_ctrl_c_mid_run_tears_the_unit_down(sample_patch):
    before = loop_devices()
    env = dict(os.environ, UPDATER_BUILD_DIR=build_dir())
    proc = subprocess.Popen([TRIAL, sample_patch], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)
    for line in proc.stdout:
        if line.startswith("== running"):
            break
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 130, out + err
    assert "interrupted; the unit was torn down" in err
    assert loop_devices() <= before
