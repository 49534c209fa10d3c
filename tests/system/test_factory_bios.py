"""The factory partition steps and the BIOS step (-f, -b and the special factory update)."""

import os
import re
import stat

import pytest

from appliance import build_path
from appliance.full_patch import make_updatable_unit, patch_files, seal

needs_probe = pytest.mark.skipif(not os.path.exists(build_path("bin", "testbed", "probe")),
                                 reason="the probe is not built")
needs_recorder = pytest.mark.skipif(not os.path.exists(build_path("bin", "standin", "recorder")),
                                    reason="the call recorder is not built")

PATCH_DIR = "/volume1/upd@te"
UPDATER = PATCH_DIR + "/updater"
TOOL = PATCH_DIR + "/H2OFFT-Lx64"
MODULE = "/lib/modules/phy_alloc_0810_x64.ko"
BOOT_FILES = {"rd.gz": "new ramdisk", "zImage": "new kernel", "grub.conf": "new grub"}
OLD_FACTORY = {"rd.gz": "old ramdisk", "zImage": "old kernel", "boot/grub/grub.conf": "old grub"}


def texts(unit, priority=None):
    """Syslog texts without their "<module>:<line> " prefix, and without the start-up line."""
    found = [re.sub(r"^\S+:\d+ ", "", t) for t in unit.syslog_texts(priority)]
    return [t for t in found if t != "Start of the updater..."]


# -- factory partition ----------------------------------------------------------------------------

@pytest.mark.parametrize("hw,logged", [
    ("TB1019-jX-j2", "This model TB1019 needs no factory upgrade"),
    ("TB1019", "This model TB1019\n needs no factory upgrade"),
    (None, "Failed to get HW version"),
])
def test_factory_step_reports_and_succeeds(make_appliance, hw, logged):
    unit = make_appliance(hw_version=hw, patch={})
    r = unit.run([UPDATER, "-f", PATCH_DIR])
    assert r.returncode == 0, r.stderr
    assert logged in texts(unit)
    assert unit.install_flag_writes() == ""


def test_factory_step_from_a_directory_that_cannot_be_entered(make_appliance):
    unit = make_appliance(patch={})
    r = unit.run([UPDATER, "-f", "/volume1/missing"])
    assert r.returncode == 3
    assert "fail to chdir, errno = 2, No such file or directory" in texts(unit)


@needs_probe
def test_special_update_copies_the_three_files(make_appliance):
    unit = make_appliance(boot1={"files": OLD_FACTORY}, patch={"files": BOOT_FILES, "updater": False})
    r = unit.probe("factory-special", PATCH_DIR)
    assert r.fields["ret"] == "0"
    on_disk = unit.boot_files(1)
    assert (on_disk["rd.gz"], on_disk["zImage"], on_disk["boot/grub/grub.conf"]) == (
        b"new ramdisk", b"new kernel", b"new grub")
    assert texts(unit) == []
    assert unit.install_flag_writes() == "10"


@needs_probe
def test_special_update_without_grub_conf_fails_five_times(make_appliance):
    files = {k: v for k, v in BOOT_FILES.items() if k != "grub.conf"}
    unit = make_appliance(boot1={"files": OLD_FACTORY}, patch={"files": files, "updater": False})
    r = unit.probe("factory-special", PATCH_DIR)
    assert r.fields["ret"] != "0"
    assert texts(unit, 6) == ["failed to specially update factory partition, retry %d" % i
                              for i in range(5)]
    assert texts(unit, 3) == ["Failed to update grub.conf on plimboot1"] * 5
    on_disk = unit.boot_files(1)
    assert (on_disk["rd.gz"], on_disk["zImage"], on_disk["boot/grub/grub.conf"]) == (
        b"new ramdisk", b"new kernel", b"old grub")
    # Each attempt mounted and unmounted under the lock.
    assert unit.install_flag_writes() == "10" * 5


@needs_probe
def test_special_update_stops_an_attempt_at_the_first_failed_copy(make_appliance):
    # No boot/grub folder on the partition, and no rd.gz in the patch: nothing after rd.gz is copied.
    files = {k: v for k, v in BOOT_FILES.items() if k != "rd.gz"}
    unit = make_appliance(boot1={"files": {"zImage": "old kernel"}}, patch={"files": files, "updater": False})
    assert unit.probe("factory-special", PATCH_DIR).fields["ret"] != "0"
    assert texts(unit, 3) == ["Failed to update rd.gz on plimboot1"] * 5
    assert unit.boot_files(1) == {"zImage": b"old kernel"}


@needs_probe
def test_special_update_when_the_partition_cannot_be_mounted(make_appliance):
    unit = make_appliance(boot1={"fs": None}, patch={"files": BOOT_FILES, "updater": False})
    assert unit.probe("factory-special", PATCH_DIR).fields["ret"] != "0"
    assert texts(unit, 3).count("Failed to mount factory partition") == 5
    assert len(texts(unit, 6)) == 5
    assert unit.install_flag_writes() == "10" * 5


# -- BIOS -----------------------------------------------------------------------------------------

def bios_unit(make_appliance, status=0, image=True, config=True, module=True, tool=True, **scenario):
    files = {}
    if image:
        files["bios.ROM"] = "rom"
    if config:
        files["platform.ini"] = "[ini]"
    unit = make_appliance(patch={"files": files},
                          files={MODULE: "ko"} if module else {}, **scenario)
    if tool is True:
        unit.install_recorder(TOOL, status)
    elif tool:
        unit.write_file(TOOL, tool, 0o755)
    return unit


def bios(unit, directory=PATCH_DIR):
    return unit.run([UPDATER, "-b", directory])


def char_device(unit, path):
    r = unit.run(["/usr/bin/stat", "-c", "%F %t:%T %a", path])
    return r.stdout.strip() if r.returncode == 0 else None


@needs_recorder
@pytest.mark.parametrize("status", [0, 4])
def test_bios_tool_accepted_statuses(make_appliance, status):
    unit = bios_unit(make_appliance, status)
    r = bios(unit)
    assert r.returncode == 0, (r.stderr, texts(unit))
    assert unit.recorded_calls() == [["/sbin/insmod", MODULE],
                                     [TOOL, "bios.ROM", "-BIOS", "-ALL", "-N"],
                                     ["/sbin/rmmod", "phy_alloc"]]
    assert char_device(unit, "/dev/mem") == "character special file 1:1 640"
    assert char_device(unit, "/dev/phy_alloc") == "character special file fa:0 640"
    assert texts(unit, 3) == []


@needs_recorder
@pytest.mark.parametrize("status", [1, 5])
def test_bios_tool_failure_exits_21(make_appliance, status):
    unit = bios_unit(make_appliance, status)
    assert bios(unit).returncode == 21
    assert texts(unit, 3) == ["./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! %d" % status,
                              "fail to upgrade BIOS"]
    assert unit.recorded_calls("/sbin/rmmod") == [["/sbin/rmmod", "phy_alloc"]]


@needs_recorder
def test_bios_tool_killed_by_a_signal_is_a_failure(make_appliance):
    unit = bios_unit(make_appliance, tool="#!/bin/sh\nkill -9 $$\n")
    assert bios(unit).returncode == 21
    assert texts(unit, 3) == ["./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed! -1", "fail to upgrade BIOS"]
    assert unit.recorded_calls("/sbin/rmmod") == [["/sbin/rmmod", "phy_alloc"]]


@needs_recorder
def test_bios_without_image_is_skipped(make_appliance):
    unit = bios_unit(make_appliance, image=False)
    assert bios(unit).returncode == 0
    assert "No image provided, skip BIOS updating. System updating sequence continue...\n" in texts(unit)
    assert unit.recorded_calls() == [["/sbin/rmmod", "phy_alloc"]]
    assert char_device(unit, "/dev/mem") is None


@needs_recorder
@pytest.mark.parametrize("missing", ["config", "tool", "module"])
def test_bios_with_a_needed_file_missing_fails(make_appliance, missing):
    unit = bios_unit(make_appliance, **{missing: False})
    assert bios(unit).returncode == 21
    assert texts(unit, 3) == ["Bios upgrade needed file not exist, skip BIOS updating",
                              "fail to upgrade BIOS"]
    assert unit.recorded_calls() == [["/sbin/rmmod", "phy_alloc"]]


@needs_recorder
def test_bios_module_that_does_not_load(make_appliance):
    unit = bios_unit(make_appliance, insmod_status=1)
    assert bios(unit).returncode == 21
    assert "insert module failed!" in texts(unit, 3)
    assert [c[0] for c in unit.recorded_calls()] == ["/sbin/insmod", "/sbin/rmmod"]


@needs_recorder
def test_bios_without_hardware_version(make_appliance):
    unit = bios_unit(make_appliance, hw_version=None)
    assert bios(unit).returncode == 21
    assert "Failed to get model" in texts(unit, 3)


@needs_recorder
def test_bios_existing_device_node_is_accepted(make_appliance):
    unit = bios_unit(make_appliance)
    assert unit.sh("mknod -m 600 /dev/mem c 1 1").returncode == 0
    assert bios(unit).returncode == 0
    assert char_device(unit, "/dev/mem") == "character special file 1:1 600"


SAW = "/run/bios-tool-saw"
FOUND = "/run/bios-tool-pidof"
# A vendor wrapper: it finds its files beside itself, as such wrappers do, and records what it saw.
WRAPPER = """#!%s
cd "$(dirname "$0")" || exit 9
ini=$(cat "$(dirname "$0")/platform.ini") || exit 8
printf '%%s\\n' "$0" "$@" "$ini" >""" + SAW + """
pidof H2OFFT-Lx64 >""" + FOUND + """
exit 0
"""


# pidof finds the flash by the name it runs under; bash, which takes $BASH from that name, runs under
# its own.
@pytest.mark.parametrize("shell, found_by_pidof", [("/bin/sh", True), ("/bin/bash", False)])
def test_bios_script_tool_keeps_its_name(make_appliance, shell, found_by_pidof):
    unit = make_updatable_unit(make_appliance, files=patch_files(extra={"bios.ROM": b"rom", "platform.ini": b"[ini]"}))
    unit.write_file(MODULE, b"ko")
    unit.write_file(TOOL, WRAPPER % shell, 0o755)
    seal(unit)
    r = unit.run([UPDATER])
    assert (r.returncode, unit.progress()) == (0, ("R", 0)), [t for t in texts(unit, 3) if "BIOS" in t]
    assert unit.read_text(SAW).splitlines() == ["./H2OFFT-Lx64", "bios.ROM", "-BIOS", "-ALL", "-N", "[ini]"]
    if found_by_pidof:
        assert unit.read_text(FOUND).strip() != ""


def test_bios_from_a_directory_that_cannot_be_entered(make_appliance):
    unit = make_appliance(patch={})
    assert unit.run([UPDATER, "-b", "/volume1/missing"]).returncode == 3
    assert "fail to chdir, errno = 2, No such file or directory" in texts(unit)
