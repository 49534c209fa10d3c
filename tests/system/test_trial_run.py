"""The patch producer's trial run (tools/updater-trial) on patches made by tools/make-sample-patch: the
verdict and exit status of a good patch, of a patch for another model, what a unit would refuse, and the
inputs the trial refuses itself."""

import importlib.machinery
import importlib.util
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import tarfile

import pytest

from appliance import build_dir, updater_is_static
from test_appliance import ESCAPE_SCRIPT, escape_name, escaped_to_the_machine

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TRIAL = os.path.join(REPO, "tools", "updater-trial")
MAKE_PATCH = os.path.join(REPO, "tools", "make-sample-patch")
TRIAL_ERROR = 125


def run(argv, timeout=300):
    env = dict(os.environ, UPDATER_BUILD_DIR=build_dir())
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env)


def trial_argv():
    """The trial's command: the sample patches carry the build's updater, which a unit runs only when it
    was linked statically (scripts/build --static)."""
    return [TRIAL] + ([] if updater_is_static() else ["--allow-dynamic"])


def trial(*args):
    return run(trial_argv() + list(args))


def load_trial():
    """The trial's script as a module."""
    loader = importlib.machinery.SourceFileLoader("updater_trial", TRIAL)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("updater_trial", loader))
    loader.exec_module(module)
    return module


def reseal(patch):
    """A new checksum record for an edited patch directory."""
    mkpatch = os.path.join(build_dir(), "bin", "mkpatch")
    cksum = os.path.join(build_dir(), "bin", "standin", "cksum")
    subprocess.run([mkpatch, "--cksum", cksum, "checksum", patch], check=True)


@pytest.fixture(scope="module")
def sample_patch(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("trial") / "patch")
    r = run([MAKE_PATCH, directory, "--rootfs-mib", "2", "--updater", os.path.join(build_dir(), "bin", "updater")])
    assert r.returncode == 0, r.stderr
    return directory


@pytest.fixture(scope="module")
def zstd_patch(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("zstd") / "patch")
    r = run([MAKE_PATCH, directory, "--rootfs-mib", "2", "--codec", "zstd", "--updater",
             os.path.join(build_dir(), "bin", "updater")])
    assert r.returncode == 0, r.stderr
    return directory


# A volume with room to stage the zstd archive but not to decompress it: it is staged as it is.
@pytest.mark.parametrize("reads, status, verdict, said", [
    ([], 0, "INSTALLED WITH WARNINGS", "the root archive was staged as it is (zstd): the new system's first boot must "
                                       "read zstd; tell the trial with --new-system-reads-zstd yes|no"),
    (["--new-system-reads-zstd", "yes"], 0, "INSTALLED: ", None),
    (["--new-system-reads-zstd", "no"], 125, "FAILED: the updater reported success but the checks above failed",
     "STAGED AS IT IS (zstd), WHICH THE NEW SYSTEM'S FIRST BOOT CANNOT READ"),
])
def test_a_zstd_archive_staged_as_it_is_needs_a_new_system_that_reads_zstd(zstd_patch, reads, status, verdict, said):
    r = trial(zstd_patch, "--brief", "--volume-free", "8M", *reads)
    out = " ".join(r.stdout.split())
    assert r.returncode == status, r.stdout + r.stderr
    assert "== verdict: " + verdict in out
    assert "PlimUpgrade.tar.gz" in out
    if said:
        assert said in out
    else:
        assert "STAGED AS IT IS" not in out and "tell the trial with" not in out


def test_a_zstd_archive_opening_with_a_skippable_frame_is_zstd_to_the_trial(zstd_patch, tmp_path):
    # pzstd's form: the updater and the patch tool read it as zstd, and so does the trial's warning.
    directory = str(tmp_path / "patch")
    shutil.copytree(zstd_patch, directory)
    archive = os.path.join(directory, "hda1.tgz")
    with open(archive, "rb") as f:
        data = f.read()
    with open(archive, "wb") as f:
        f.write(struct.pack("<II", 0x184D2A50, 4) + b"skip" + data)
    r = run([os.path.join(build_dir(), "bin", "mkpatch"), "checksum", directory,
             "--cksum", os.path.join(build_dir(), "bin", "standin", "cksum")])
    assert r.returncode == 0, r.stderr
    r = trial(directory, "--brief", "--volume-free", "8M")
    out = " ".join(r.stdout.split())
    assert r.returncode == 0, r.stdout + r.stderr
    assert "the root archive was staged as it is (zstd)" in out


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


@pytest.mark.parametrize("trusted, status", [("release", 0), ("stranger", 72), (None, 0)])
def test_a_unit_that_trusts_keys_takes_only_a_patch_signed_with_one(signed_patch, trusted, status):
    patch, public = signed_patch
    r = trial(patch, "--brief", *(["--trust", public[trusted]] if trusted else []))
    assert r.returncode == status, r.stdout + r.stderr
    flat = " ".join(r.stdout.split())  # long lines are wrapped
    if trusted is None:
        assert "== warning the patch's signature was not checked: give the key the unit trusts with --trust" in flat
        return
    assert "== the unit trusts 1 key: it installs signed patches only" in r.stdout
    assert "signature was not checked" not in flat
    if status == 0:
        assert "/volume1/upd@te: SHA256SUMS.sig verifies with a trusted key; 11 files match it" in flat
        assert r.stdout.rstrip().endswith("== verdict: INSTALLED: the update succeeded and everything verifies")
    else:
        # The unit's update service checks the patch itself and never starts an updater it refuses.
        assert "NOT AUTHENTIC: SHA256SUMS.sig: the signature does not verify with any trusted key" in flat
        assert "== the unit's update service refuses the patch: its updater is not started" in flat
        assert "apply-patch: /volume1/upd@te: refused by the unit's patch tool: its updater is not started" in flat
        assert "== running" not in r.stdout and "   final record A:-72" in r.stdout
        assert "operator's message: The update was refused: the patch is not signed by a key this unit trusts" in flat
        assert "== verdict: REFUSED, nothing changed: status 72: the unit's update service refused the patch " \
            "before its updater ran" in flat


def test_a_unit_that_trusts_keys_refuses_a_patch_others_may_write(signed_patch, tmp_path):
    patch, public = signed_patch
    writable = str(tmp_path / "patch")
    shutil.copytree(patch, writable)
    os.chmod(os.path.join(writable, "zImage"), 0o666)
    code, verdict, err = trial_json(writable, "--brief", "--trust", public["release"])
    assert code == 72, (verdict, err)
    assert (verdict["class"], verdict["letter"], verdict["status"]) == ("REFUSED", "A", 72), verdict
    assert "zImage: writable by group or others" in verdict["message"], verdict
    assert "not root's alone" in verdict["meaning"], verdict
    assert "== running" not in err


def test_a_good_patch_from_an_archive_installs_and_verifies(sample_patch, tmp_path):
    archive = str(tmp_path / "patch.tar.gz")
    with tarfile.open(archive, "w:gz") as tar:
        tar.add(sample_patch, arcname="upd@te")
    keep = str(tmp_path / "unit")
    r = trial(archive, "--release", "6.2-7321", "--keep", keep)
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
    r = trial(sample_patch, "--brief", kind)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.rstrip().endswith("== verdict: INSTALLED: the update succeeded and everything verifies")


def test_a_patch_for_another_model_is_refused_with_the_updaters_status(sample_patch):
    r = trial(sample_patch, "--model", "plim_arm_other")
    assert r.returncode == 12, r.stdout + r.stderr
    assert "   final record A:-12" in r.stdout
    assert "   boot image partition: as before the run" in r.stdout
    # The updater writes no message file for this status: the trial says what the operator sees instead.
    assert "operator's message: the unit shows no message; its update page reports the failure and its status only" \
        in " ".join(r.stdout.split())
    assert r.stdout.rstrip().endswith("== verdict: REFUSED, nothing changed: status 12: the patch is for another "
                                      "model")


def test_a_boot_partition_that_reads_back_wrong_is_rolled_back(sample_patch):
    r = trial(sample_patch, "--brief", "--bad-boot-media")
    assert r.returncode == 21, r.stdout + r.stderr
    assert "   final record P:-21" in r.stdout
    flat = " ".join(r.stdout.split())  # long lines are wrapped
    # Of the causes of status 21, the one the run had.
    assert "meaning: the new boot images never read back right in 5 verification rounds" in flat
    assert "verification of the boot image partition: never verified (5 rounds)" in flat
    assert "== verdict: ROLLED BACK: status 21: the new boot images never read back right" in flat
    # The new images never took the live names: nothing is put back, the prepared files are removed.
    assert "put back from the backup" not in r.stdout
    dropped = re.search(r"new boot files removed before they were put in place: ((?:[\w.]+, )*[\w.]+)", flat)
    assert dropped, r.stdout
    assert sorted(dropped.group(1).split(", ")) == sorted(["zImage", "rd.gz", "grub_cksum.plim", "checksum.plim"])
    assert "   boot image partition: as before the run" in r.stdout
    assert "== syslog" not in r.stdout


def foreign_machine(path):
    """The ELF program made one for AArch64 (e_machine 183), which this machine cannot run."""
    with open(path, "r+b") as f:
        f.seek(18)
        f.write(struct.pack("<H", 183))


def unrunnable_mode(path):
    os.chmod(path, 0o644)


def script(text):
    def write(path):
        with open(path, "w") as f:
            f.write(text)
    return write


@pytest.mark.parametrize("spoil, status, meaning", [
    (unrunnable_mode, 126, "the updater could not be executed: it is not executable (mode 644)"),
    (foreign_machine, 2, "the updater could not be executed: it is an ELF program for another machine "
                           "(AArch64), not for this unit's (x86-64)"),
    (script("#!/no/such/shell\n"), 127, "the updater was not found: its interpreter /no/such/shell is not on the "
                                         "unit"),
    (script("#!/bin/sh\nexit 2\n"), 2, "the program could not return to that directory at the end"),
], ids=["not-executable", "foreign-machine", "no-interpreter", "status-2"])
def test_an_updater_that_does_not_run_or_ends_with_2_is_explained(sample_patch, tmp_path, spoil, status, meaning):
    patch = str(tmp_path / "patch")
    shutil.copytree(sample_patch, patch)
    spoil(os.path.join(patch, "updater"))
    code, verdict, err = trial_json(patch, "--brief")
    assert code == status, (verdict, err)
    assert verdict["meaning"] == meaning, verdict
    assert meaning in " ".join(err.split()) and "no record" not in verdict["verdict"], err
    assert verdict["changed_files"] == [], verdict


def trial_json(*args):
    """(exit status, the verdict's JSON object, the trial's other output)."""
    r = trial("--json", *args)
    try:
        return r.returncode, json.loads(r.stdout), r.stderr
    except ValueError:
        pytest.fail("no JSON verdict: %r %r" % (r.stdout, r.stderr))


@pytest.mark.parametrize("zimage_mib, args, letter, message", [
    # A kernel larger than the boot image partition of a real unit: no room for it beside the old one.
    (20, [], "P", None),
    # One that fits the partition alone, not beside an old kernel of its own size.
    (9, [], "P", None),
    # A system partition with less room than the patch's root file system and its margin.
    (None, ["--system-size", "8M"], "A", "System volume is insufficient to extract upgrade patch"),
    (None, ["--release", "6.2-7200", "--volume-free", "1M"], "A", "Insufficient capacity for update"),
], ids=["oversized-zimage-for-the-default-boot-size", "zimage-beside-an-old-one-of-its-size",
        "small-system-partition", "full-volume"])
def test_a_unit_of_a_real_size_refuses_what_does_not_fit(sample_patch, tmp_path, zimage_mib, args, letter, message):
    patch = sample_patch
    if zimage_mib:
        patch = str(tmp_path / "patch")
        shutil.copytree(sample_patch, patch)
        with open(os.path.join(patch, "zImage"), "wb") as f:
            f.write(os.urandom(zimage_mib << 20))
        reseal(patch)
    code, verdict, err = trial_json(patch, "--brief", *args)
    assert code == 16, (verdict, err)
    assert (verdict["class"], verdict["letter"]) == ("REFUSED", letter), verdict
    assert verdict["changed_files"] == [] and verdict["staged_archives"] == []
    if message:
        assert verdict["message"].startswith(message), verdict


def test_old_boot_images_as_small_as_asked_leave_room_for_a_large_kernel(sample_patch, tmp_path):
    patch = str(tmp_path / "patch")
    shutil.copytree(sample_patch, patch)
    with open(os.path.join(patch, "zImage"), "wb") as f:
        f.write(os.urandom(9 << 20))
    reseal(patch)
    code, verdict, err = trial_json(patch, "--brief", "--old-boot-size", "1M")
    assert (code, verdict["class"]) == (0, "INSTALLED"), (verdict, err)
    assert "old boot images 1 MiB" in " ".join(err.split()), err


def test_an_update_whose_recover_copy_failed_installs_with_a_warning(sample_patch):
    # Room for the root file system and its margin, not for the copy of the boot files beside the system.
    code, verdict, err = trial_json(sample_patch, "--brief", "--system-size", "13M")
    assert code == 0, (verdict, err)
    assert verdict["class"] == "INSTALLED WITH WARNINGS", verdict
    assert any(w.startswith("the copy of the boot files on the disks' system partition (.plim/patch) was not made")
               for w in verdict["warnings"]), verdict
    assert "== verdict: INSTALLED WITH WARNINGS" in err


def test_a_patch_script_cannot_write_on_the_machine(sample_patch, tmp_path):
    name = escape_name()
    patch = str(tmp_path / "patch")
    shutil.copytree(sample_patch, patch)
    with open(os.path.join(patch, "uboot_do_upd.sh"), "w") as f:
        f.write(ESCAPE_SCRIPT.replace("name=$1", "name=" + name))
    reseal(patch)
    r = trial(patch, "--brief")
    assert escaped_to_the_machine(name) == []
    assert r.returncode == 0, r.stdout + r.stderr
    # What the script wrote into the patch directory spoils the copy of the boot files beside the system.
    assert re.search(r"== verdict: INSTALLED( WITH WARNINGS)?: the update succeeded", r.stdout), r.stdout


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
        r = run(trial_argv() + argv)
        assert r.returncode == TRIAL_ERROR and message in r.stderr, (argv, r.stdout, r.stderr)


def descendants(pid):
    """The processes below pid."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        below = children.get(todo.pop(), [])
        found += below
        todo += below
    return found


def unit_loop_devices(pid):
    """The loop devices of the unit that the trial pid runs: those its processes hold open, with their
    backing files as losetup lists them (another test bed's units beside it are not counted)."""
    held = set()
    for child in descendants(pid):
        try:
            for fd in os.listdir("/proc/%d/fd" % child):
                target = os.readlink("/proc/%d/fd/%s" % (child, fd))
                if target.startswith("/dev/loop"):
                    held.add(target)
        except OSError:
            continue
    return held


def bound_loop_devices():
    """{(loop device, backing file)} of every loop device bound on this machine."""
    r = subprocess.run(["losetup", "--list", "--noheadings", "--raw", "--output", "NAME,BACK-FILE"],
                       capture_output=True, text=True, check=True)
    return {tuple(line.split(" ", 1)) for line in r.stdout.splitlines()}


def test_ctrl_c_mid_run_tears_the_unit_down(sample_patch):
    env = dict(os.environ, UPDATER_BUILD_DIR=build_dir())
    proc = subprocess.Popen(trial_argv() + [sample_patch], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    for line in proc.stdout:
        if line.startswith("== running"):
            break
    held = unit_loop_devices(proc.pid)
    ours = {bound for bound in bound_loop_devices() if bound[0] in held}
    assert ours, "the unit's loop devices were not found"
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 130, out + err
    assert "interrupted; the unit was torn down" in err
    assert ours.isdisjoint(bound_loop_devices())


def test_the_trial_refuses_an_updater_a_unit_could_not_run(sample_patch, tmp_path):
    patch = str(tmp_path / "patch")
    shutil.copytree(sample_patch, patch)
    shutil.copy("/bin/true", os.path.join(patch, "updater"))  # linked dynamically, as Debian builds it
    r = run([TRIAL, patch])
    assert r.returncode == TRIAL_ERROR, r.stdout + r.stderr
    assert "the patch's updater is dynamically linked (needs /lib64/ld-linux-x86-64.so.2 and libc.so.6): " \
        "a unit runs it on its old system; build it with %s/scripts/build --static" % REPO in r.stderr
    assert "== running" not in r.stdout


@pytest.mark.parametrize("wrapper, env, cause", [
    # Root without the privilege to make namespaces and mounts, as in a container or a plain chroot.
    (["setpriv", "--bounding-set", "-sys_admin"], {}, "unshare failed: Operation not permitted"),
    ([], {"PATH": "/nonexistent"}, "unshare"),
], ids=["no-namespaces", "no-unshare"])
def test_a_unit_that_cannot_be_made_ends_in_one_line_with_125(sample_patch, wrapper, env, cause):
    r = subprocess.run(wrapper + trial_argv() + [sample_patch, "--brief"], capture_output=True, text=True,
                       timeout=120, env=dict(os.environ, UPDATER_BUILD_DIR=build_dir(), **env))
    assert r.returncode == TRIAL_ERROR, r.stdout + r.stderr
    assert len(r.stderr.splitlines()) == 1, r.stderr
    assert r.stderr.startswith("updater-trial: the simulated unit could not be made") and cause in r.stderr, r.stderr


@pytest.mark.parametrize("argv, message", [
    (["patch", "--bogus"], "unrecognized arguments: --bogus"),
    (["patch", "--vers"], "unrecognized arguments: --vers"),  # no abbreviation of --version-file
    (["patch", "--boot-size", "16Q"], "expected a size such as 16M"),
    (["patch", "--group", "--small"], "not allowed with argument"),
    ([], "the following arguments are required: patch"),
])
def test_the_trials_own_errors_exit_125_never_an_updater_status(argv, message):
    r = run([TRIAL] + argv)
    assert r.returncode == TRIAL_ERROR and message in r.stderr, (argv, r.stderr)


@pytest.mark.parametrize("tool", [TRIAL, MAKE_PATCH], ids=os.path.basename)
def test_version_prints_the_project_version(tool):
    with open(os.path.join(build_dir(), "project-version")) as f:
        version = f.read().strip()
    r = run([tool, "--version"])
    assert (r.returncode, r.stdout) == (0, "%s %s\n" % (os.path.basename(tool), version))


def test_the_page_lists_every_option_of_the_parser():
    parser = load_trial().make_parser()
    options = {name for action in parser._actions for name in action.option_strings}
    with open(os.path.join(REPO, "docs", "updater-trial.1")) as f:
        page = f.read().replace("\\-", "-")
    lines = page.split(".SH OPTIONS", 1)[1].split(".SH ", 1)[0].splitlines()
    # Each option's heading is the line after a .TP.
    headings = [line for before, line in zip(lines, lines[1:]) if before == ".TP"]
    on_page = {name for line in headings for name in re.findall(r"(?<![\w-])(--?[a-z][\w-]*)", line)}
    assert on_page == options


def test_the_json_verdict_keeps_its_schema(sample_patch):
    code, verdict, _ = trial_json(sample_patch, "--brief")
    assert code == 0
    refused_code, refused, _ = trial_json(sample_patch, "--brief", "--model", "plim_arm_other")
    assert refused_code == 12
    types = {"status": int, "letter": str, "phase": str, "class": str, "verdict": str, "message": (str, type(None)),
             "shown": str, "meaning": (str, type(None)), "changed_files": list, "staged_archives": list,
             "verification": dict, "warnings": list}
    for one in (verdict, refused):
        assert set(one) == set(types), one
        assert all(isinstance(one[key], kind) for key, kind in types.items()), one
        assert set(one["verification"]) == {"rounds", "result"}
    assert (verdict["status"], verdict["letter"], verdict["class"]) == (0, "R", "INSTALLED")
    assert {"name": "zImage", "change": "changed", "bytes": 3 << 20} in verdict["changed_files"]
    assert "PlimUpgrade.tar" in [row["name"] for row in verdict["staged_archives"]]
    assert verdict["verification"] == {"rounds": 1, "result": "verified"}
    assert any("the patch is not signed (no SHA256SUMS.sig)" in w for w in verdict["warnings"])
    assert (refused["status"], refused["letter"], refused["class"]) == (12, "A", "REFUSED")
    assert refused["message"] is None and refused["shown"].startswith("the unit shows no message")
    assert refused["meaning"] == "the patch is for another model"
    assert refused["changed_files"] == [] and refused["staged_archives"] == []
    assert refused["verification"] == {"rounds": 0, "result": "not reached"}
