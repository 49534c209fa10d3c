"""Signed patches after the check: on a unit that trusts keys, what the update uses is what was checked.
The patch directory and everything in it must be root's and writable by root alone; the signed manifest
covers every entry, directories included; a file or directory swapped or added while the update runs is
refused (status 72) or never used; and a key directory that others could empty refuses every patch."""

import signal
import time

import pytest

from appliance import KILLPOINT_LIB, MKPATCH
from appliance.full_patch import BOOT_IMAGES, PATCH_DIR, UPDATER, make_updatable_unit, old_boot_files, patch_files, seal
from event_points import COUNTER, LOG, needs_preload, unit_processes
from test_factory_bios import MODULE, TOOL, bios, needs_recorder
from test_signed_patches import KEYS_DIR, NOT_AUTHENTIC, assert_refused, keys, sign, trust  # noqa: F401
from test_update_flow import DONE

SCRIPT = "uboot_do_upd.sh"
SCRIPT_RAN = "/run/uboot-script-ran"
PWNED = "/run/pwned"
FORGED_SCRIPT = b"touch " + PWNED.encode() + b"\n"
FORGED_TOOL = b"#!/bin/sh\ntouch " + PWNED.encode() + b"\n"


def signed_full_unit(make_appliance, keys, bios_files=True):  # noqa: F811
    """A unit that trusts the release key, with a signed patch holding the boot images, the archives,
    the boot-loader script and (bios_files) the BIOS tool, its ROM and configuration."""
    extra = {SCRIPT: b"touch " + SCRIPT_RAN.encode() + b"\n"}
    if bios_files:
        extra.update({"bios.ROM": b"rom", "platform.ini": b"[ini]"})
    unit = make_updatable_unit(make_appliance, files=patch_files(extra=extra))
    if bios_files:
        unit.write_file(MODULE, b"ko")
        unit.install_recorder(TOOL)
        seal(unit)
    sign(unit, keys["release"][0])
    trust(unit, keys["release"][1])
    return unit


def flashed(unit):
    return [c for c in unit.recorded_calls(TOOL)]


def assert_installed(unit, result):
    assert (result.returncode, unit.progress()) == (0, ("R", 0)), unit.syslog_texts(3)[-8:]
    assert unit.update_log()[-1] == DONE
    assert unit.boot_files(2)["zImage"] == patch_files()["zImage"]


def test_signed_patch_with_boot_loader_script_and_bios_installs(make_appliance, keys):  # noqa: F811
    unit = signed_full_unit(make_appliance, keys)
    assert_installed(unit, unit.run([UPDATER]))
    assert unit.exists(SCRIPT_RAN)
    assert flashed(unit) == [[TOOL, "bios.ROM", "-BIOS", "-ALL", "-N"]]


# -- the manifest covers directories --------------------------------------------------------------------

@pytest.mark.parametrize("added", ["noflashupdate", "packages/empty", "texts/enu"])
def test_a_directory_added_after_signing_refuses_the_patch(make_appliance, keys, added):  # noqa: F811
    unit = signed_full_unit(make_appliance, keys, bios_files=False)
    assert unit.sh("mkdir -p %s/%s" % (PATCH_DIR, added)).returncode == 0
    assert_refused(unit, unit.run([UPDATER]), added.split("/")[0] if added == "texts/enu" else added)
    assert not unit.exists(SCRIPT_RAN)


def test_patch_tool_refuses_to_sign_an_empty_directory_and_verify_agrees(make_appliance, keys):  # noqa: F811
    unit = signed_full_unit(make_appliance, keys, bios_files=False)
    unit.write_file("/root/release.pub", keys["release"][1])
    assert unit.sh("mkdir %s/noflashupdate" % PATCH_DIR).returncode == 0
    verify = unit.run([MKPATCH, "verify", PATCH_DIR, "--trusted", "/root/release.pub"])
    assert verify.returncode == 1
    assert "NOT AUTHENTIC: noflashupdate: a directory the signed manifest does not cover" in verify.stdout
    unit.write_file("/root/signing.pem", keys["release"][0], mode=0o600)
    r = unit.run([MKPATCH, "sign", PATCH_DIR, "--key", "/root/signing.pem"])
    assert r.returncode == 1
    assert "noflashupdate: an empty directory cannot be signed" in r.stderr


def test_a_signed_marker_file_still_skips_the_flash(make_appliance, keys):  # noqa: F811
    unit = make_updatable_unit(make_appliance, unsealed={"noflashupdate": b""})
    sign(unit, keys["release"][0])
    trust(unit, keys["release"][1])
    r = unit.run([UPDATER])
    assert (r.returncode, unit.progress()) == (0, ("R", 0)), unit.syslog_texts(3)[-8:]
    assert unit.boot_files(2) == old_boot_files()


# -- ownership of the patch directory ---------------------------------------------------------------------

OWNERSHIP = [
    pytest.param("chown 1000 .", ".", id="directory-of-uid-1000"),
    pytest.param("chmod 0775 .", ".", id="directory-group-writable"),
    pytest.param("chmod 1777 .", ".", id="directory-sticky-world-writable"),
    pytest.param("chown 1000 zImage", "zImage", id="kernel-of-uid-1000"),
    pytest.param("chmod 0666 rd.gz", "rd.gz", id="ramdisk-world-writable"),
    pytest.param("chown 0:1000 %s && chmod 0664 %s" % (SCRIPT, SCRIPT), SCRIPT, id="script-group-writable"),
    pytest.param("chown 1000 packages", "packages", id="subdirectory-of-uid-1000"),
    pytest.param("chmod 0757 packages", "packages", id="subdirectory-world-writable"),
    pytest.param("chown 1000 packages/example.spk", "packages/example.spk", id="package-of-uid-1000"),
]


@pytest.mark.parametrize("change, named", OWNERSHIP)
def test_patch_entry_others_could_write_refuses_the_patch(make_appliance, keys, change, named):  # noqa: F811
    unit = signed_full_unit(make_appliance, keys, bios_files=False)
    assert unit.sh("cd %s && %s" % (PATCH_DIR, change)).returncode == 0
    because = (PATCH_DIR if named == "." else named) + ": owned by uid"
    assert_refused(unit, unit.run([UPDATER]), because)
    assert not unit.exists(SCRIPT_RAN)


@needs_recorder
@pytest.mark.parametrize("mode", ["-b", "-f"])
@pytest.mark.parametrize("change", ["chown 1000 .", "chmod 0666 bios.ROM"])
def test_bios_and_factory_steps_refuse_a_directory_others_could_write(make_appliance, keys, mode,
                                                                     change):  # noqa: F811
    unit = signed_full_unit(make_appliance, keys)
    assert unit.sh("cd %s && %s" % (PATCH_DIR, change)).returncode == 0
    r = unit.run([UPDATER, mode, PATCH_DIR])
    assert r.returncode == NOT_AUTHENTIC
    assert any("owned by uid" in t for t in unit.syslog_texts(3))
    assert unit.recorded_calls() == []


# -- the key directory fails closed -----------------------------------------------------------------------

@pytest.mark.parametrize("signer", ["release", "stranger"])
@pytest.mark.parametrize("change", ["chown 1000 %s", "chmod 0777 %s", "chmod 0775 %s"])
def test_key_directory_others_could_write_refuses_every_patch(make_appliance, keys, signer, change):  # noqa: F811
    unit = make_updatable_unit(make_appliance)
    sign(unit, keys[signer][0])
    trust(unit, keys["release"][1])
    assert unit.sh(change % KEYS_DIR).returncode == 0
    assert_refused(unit, unit.run([UPDATER]), KEYS_DIR + ": owned by uid")


def test_a_missing_key_directory_still_means_no_keys(make_appliance, keys):  # noqa: F811
    unit = make_updatable_unit(make_appliance)
    unit.sh("rm -rf %s" % KEYS_DIR)
    r = unit.run([UPDATER])
    assert (r.returncode, unit.progress()) == (0, ("R", 0))
    assert any("authenticity of the patch is not checked" in t for t in unit.syslog_texts(6))


# -- swapped or added while the update runs ----------------------------------------------------------------

def held_pid(unit):
    for pid, command in unit_processes(unit).items():
        stat = unit.read_text("/proc/%d/stat" % pid) or ""
        if "updater" in command and stat[stat.rfind(")") + 2:].startswith("T"):
            return pid
    return None


def run_held_at(unit, event, act, args=()):
    """The updater held (SIGSTOP) at each event whose kill-point log text is event; act(unit) runs while
    it is held the first time. The exit status and whether the event was reached."""
    env = {"KILLPOINT_COUNTER": COUNTER, "KILLPOINT_LOG": LOG, "KILLPOINT_AT_EVENT": event, "KILLPOINT_SIGNAL": "STOP"}
    proc = unit.start([UPDATER] + list(args), env=env, preload=[KILLPOINT_LIB])
    acted = False
    deadline = time.monotonic() + 120
    while proc.poll() is None and time.monotonic() < deadline:
        pid = held_pid(unit)
        if pid is None:
            time.sleep(0.02)
            continue
        if not acted:
            act(unit)
            acted = True
        unit.sh("kill -CONT %d" % pid)  # gone already when it was a child that was seen held
        # nsenter, which waits for the run, stops with it and passes SIGCONT on when continued; it may
        # have ended meanwhile (send_signal then does nothing).
        proc.send_signal(signal.SIGCONT)
    proc.communicate(timeout=60)
    return proc.returncode, acted


FORGED = {"zImage": b"forged kernel", "rd.gz": b"forged ramdisk", "grub_cksum.plim": b"forged grub\n",
          SCRIPT: FORGED_SCRIPT, "H2OFFT-Lx64": FORGED_TOOL, "bios.ROM": b"forged rom", "platform.ini": b"[forged]",
          "VERSION": b"majorversion=\"9\"\n", "checksum.plim": b"forged record\n",
          "packages/example.spk": b"forged package\n"}


def swap(name):
    def act(unit):
        mode = 0o755 if name == "H2OFFT-Lx64" else 0o644
        unit.write_file(PATCH_DIR + "/" + name + ".new", FORGED[name], mode=mode)
        assert unit.sh("mv -f '%s/%s.new' '%s/%s'" % (PATCH_DIR, name, PATCH_DIR, name)).returncode == 0
    return act


def add_marker_file(unit):
    unit.write_file(PATCH_DIR + "/noflashupdate", b"")


def add_marker_directory(unit):
    assert unit.sh("mkdir %s/noflashupdate" % PATCH_DIR).returncode == 0


CHANGES = [pytest.param(swap(name), name, id="swap-" + name.replace("/", "-")) for name in FORGED] + [
    pytest.param(add_marker_file, None, id="add-noflashupdate-file"),
    pytest.param(add_marker_directory, None, id="add-noflashupdate-directory"),
]

# Points after the last check of a full update: before the boot-loader script, before the backup of
# the old images, and with the new images copied, before the verification pause and the BIOS flash.
POINTS = {"before-script": "unlink /tmp/bootmnt/i211Tools.tgz", "before-backup": "mkdir /volume1/plimb@ckup",
          "before-verify-and-flash": "close /tmp/bootmnt/.checksum.plim.new"}


def assert_never_used(unit, name):
    assert not unit.exists(PWNED)
    boot = unit.boot_files(2)
    for image in ("zImage", "rd.gz", "grub_cksum.plim"):
        assert boot[image] in (old_boot_files()[image], patch_files()[image]), image
    assert FORGED["checksum.plim"] not in boot.values()
    if name in ("bios.ROM", "platform.ini"):
        assert flashed(unit) == []
    assert unit.read_file("/volume1/PlimUpgradePackages/example.spk") != FORGED["packages/example.spk"]


# The images are copied by name while the backup is made: one swapped then is copied, fails the
# verification rounds that compare it with the manifest, and is rolled back (P 21); a swapped record
# fails the same rounds (P 16).
EXPECTED = {("zImage", "before-backup"): 21, ("rd.gz", "before-backup"): 21, ("grub_cksum.plim", "before-backup"): 21,
            ("VERSION", "before-backup"): 16, ("checksum.plim", "before-backup"): 16}


@needs_preload
@needs_recorder
@pytest.mark.parametrize("point", list(POINTS))
@pytest.mark.parametrize("change, name", CHANGES)
def test_change_after_the_check_is_refused_or_never_used(make_appliance, keys, point, change, name):  # noqa: F811
    unit = signed_full_unit(make_appliance, keys)
    status, reached = run_held_at(unit, POINTS[point], change)
    assert reached
    assert status == EXPECTED.get((name, point), NOT_AUTHENTIC), unit.syslog_texts(3)[-6:]
    assert unit.progress()[1] == -status
    assert_never_used(unit, name)
    if status != NOT_AUTHENTIC:
        boot = unit.boot_files(2)
        assert [boot[image] for image in BOOT_IMAGES] == [old_boot_files()[image] for image in BOOT_IMAGES]


@needs_preload
@needs_recorder
@pytest.mark.parametrize("name", ["H2OFFT-Lx64", "bios.ROM"])
def test_bios_step_runs_only_the_checked_tool_and_image(make_appliance, keys, name):  # noqa: F811
    unit = signed_full_unit(make_appliance, keys)
    # Held at the module load: after the check of -b, before the flash.
    status, reached = run_held_at(unit, "fork", swap(name), args=["-b", PATCH_DIR])
    assert reached
    assert status == NOT_AUTHENTIC
    assert not unit.exists(PWNED)
    assert flashed(unit) == []
