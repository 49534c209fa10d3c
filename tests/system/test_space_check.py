"""Space checks before an update, run through the probe inside the simulated appliance."""

import os
import re

import pytest

from appliance import build_path
from appliance.unit import DEFAULT_PATCH_VERSION, DEFAULT_PLIMINFO, DEFAULT_VERSION

pytestmark = pytest.mark.skipif(not os.path.exists(build_path("bin", "testbed", "probe")),
                                reason="the probe is not built")

UNIQUE = DEFAULT_PLIMINFO["unique"]
OLD_SYSTEM = dict(DEFAULT_VERSION, buildnumber="7000")  # old enough for the volume check
PATCH = dict(DEFAULT_PATCH_VERSION, unique=UNIQUE, packageextractsize="1024")
SYS_INSUFFICIENT = ("System volume is insufficient to extract upgrade patch, please backup all files "
                    "and restore to factory default.")
RESIZEABLE_LAYOUT = [{"size": 530082, "fs": "ext4"}, {"size_mib": 8, "type": "82"},
                     {"start": 1333332, "size": 2048, "type": "fd"}]


def texts(unit):
    """Syslog texts without their "<module>:<line> " prefix."""
    return [re.sub(r"^\S+:\d+ ", "", t) for t in unit.syslog_texts()]


def check(unit, volume="/volume1", network=False):
    args = ["%s/upd@te" % volume] + (["network"] if network else [])
    r = unit.probe("check-package-size", *args)
    assert r.returncode == 0, r.stderr
    return int(r.fields["ret"])


def mounted_at(unit, point):
    text = unit.run(["/bin/cat", "/proc/self/mounts"]).stdout
    return [line.split()[0] for line in text.splitlines() if line.split()[1] == point]


# -- system partition -----------------------------------------------------------------------------

def test_raid_size_comes_from_the_block_device(make_appliance):
    unit = make_appliance(disk="md0", md0_size_mib=24, pliminfo=dict(DEFAULT_PLIMINFO, supportraid="yes"))
    room = 24 * 1024 - 10240
    assert unit.probe("sys-sufficient", room).fields["ret"] == "1"
    assert unit.probe("sys-sufficient", room + 1).fields["ret"] == "0"
    assert "System Partition is not sufficient. (24576 < 24577)" in texts(unit)


def test_raid_without_its_device_refuses_the_patch(make_appliance):
    unit = make_appliance(disk="sda", pliminfo=dict(DEFAULT_PLIMINFO, supportraid="yes"),
                          patch={"version": PATCH, "updater": False})
    assert check(unit) == 16
    assert "Failed to open [/dev/md0]" in texts(unit)
    assert unit.message() == {"extramsg": SYS_INSUFFICIENT}


@pytest.mark.parametrize("start3,kib,logged", [(1333332, 361431, False), (1333331, 265041, True)])
def test_resizeable_layout_is_counted_with_the_resized_size(make_appliance, start3, kib, logged):
    layout = [dict(p) for p in RESIZEABLE_LAYOUT]
    layout[2]["start"] = start3
    unit = make_appliance(partitions=layout)
    assert unit.probe("sys-sufficient", kib - 10240).fields["ret"] == "1"
    assert unit.probe("sys-sufficient", kib - 10240 + 1).fields["ret"] == "0"
    assert ("System Partition is not resizeable. (1333331)" in texts(unit)) == logged


def test_small_system_partition_refuses_with_the_message(make_appliance):
    unit = make_appliance(patch={"version": dict(PATCH, extractsize=str(24 * 1024)), "updater": False})
    assert check(unit) == 16
    assert unit.message() == {"extramsg": SYS_INSUFFICIENT}
    assert "System Partition is not sufficient. (24576 < 34816)" in texts(unit)


# -- model and volumes ----------------------------------------------------------------------------

def test_patch_for_another_model(make_appliance):
    unit = make_appliance(version=OLD_SYSTEM,
                          patch={"version": dict(PATCH, unique="plim_other"), "updater": False})
    assert check(unit) == 12
    assert "Org Unique = [%s], New Unique=[plim_other]" % UNIQUE in texts(unit)


@pytest.mark.parametrize("free,ret", [(2048, 16), (2052, 0)])
def test_volume_needs_more_than_twice_the_package_size(make_appliance, free, ret):
    unit = make_appliance(version=OLD_SYSTEM, volumes={"/volume1": free},
                          patch={"version": PATCH, "updater": False})
    assert unit.volume_free_kib() == free
    assert check(unit) == ret
    logged = texts(unit)
    assert "[CheckPackageSize] Find [1] internal volume, external volume count= [0]" in logged
    assert "CheckPackageSize, err=%d" % (0 if ret == 0 else -1) in logged
    if ret:
        assert unit.message() == {"extramsg": "Insufficient capacity for update. Please make sure the "
                                              "volume has at least 3.00 MB available."}
    else:
        assert unit.message() is None


def test_external_volumes_only_pass(make_appliance):
    unit = make_appliance(version=OLD_SYSTEM, volumes={"/volumeUSB1": 8, "/volumeX1": 8},
                          patch={"volume": "/volumeUSB1", "version": PATCH, "updater": False})
    assert check(unit, volume="/volumeUSB1") == 0
    assert "CheckPackageSize, err=0" in texts(unit)
    assert not any("Find [" in t for t in texts(unit))


def test_second_internal_volume_with_room(make_appliance):
    unit = make_appliance(version=OLD_SYSTEM,
                          volumes={"/volume1": 8, "/volumeUSB1": 8, "/volume2": 4096},
                          patch={"version": PATCH, "updater": False})
    assert check(unit) == 0
    # Mount order decides which external volumes were met before the internal one with room.
    assert any(re.fullmatch(r"\[CheckPackageSize\] Find \[3\] internal volume, external volume "
                            r"count= \[[01]\]", t) for t in texts(unit))


def test_newer_installed_build_skips_the_volume_check(make_appliance):
    unit = make_appliance(volumes={"/volume1": 8}, patch={"version": PATCH, "updater": False})
    assert check(unit) == 0
    assert not any("CheckPackageSize" in t for t in texts(unit))


def test_read_only_volume_is_not_listed(make_appliance):
    unit = make_appliance(version=OLD_SYSTEM,
                          volumes={"/volume1": {"free_kib": 8}, "/volume2": {"free_kib": 4096, "readonly": True}},
                          patch={"version": PATCH, "updater": False})
    assert check(unit) == 16
    assert "[CheckPackageSize] Find [1] internal volume, external volume count= [0]" in texts(unit)


# -- network install: the system on the disks ----------------------------------------------------

def disk_system(build):
    return {"etc.defaults/VERSION": "".join('%s="%s"\n' % kv for kv in dict(DEFAULT_VERSION, buildnumber=build).items()),
            "etc.defaults/pliminfo.conf": "".join('%s="%s"\n' % kv for kv in DEFAULT_PLIMINFO.items())}


@pytest.mark.parametrize("build,ret", [("7321", 0), ("7400", 0), ("7401", 10), (None, 0)])
def test_network_install_checks_the_disks_and_unmounts(make_appliance, build, ret):
    unit = make_appliance(network_install=True, system_files=disk_system(build) if build else {},
                          patch={"version": PATCH, "updater": False})
    assert check(unit, network=True) == ret
    assert mounted_at(unit, "/tmpRoot") == []


def test_network_install_with_root_already_mounted(make_appliance):
    unit = make_appliance(network_install=True, system_files=disk_system("7321"),
                          patch={"version": PATCH, "updater": False})
    assert unit.sh("mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot").returncode == 0
    assert check(unit, network=True) == 0
    assert "already mounted. dev=/dev/sda1, path=/tmpRoot" in texts(unit)
    assert mounted_at(unit, "/tmpRoot") == []


def test_network_install_unmounts_on_early_failures_too(make_appliance):
    unit = make_appliance(network_install=True, patch={"version": None, "updater": False})
    assert unit.sh("mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot").returncode == 0
    assert check(unit, network=True) == 7
    assert mounted_at(unit, "/tmpRoot") == []


def test_network_install_root_partition_that_cannot_be_mounted(make_appliance):
    unit = make_appliance(network_install=True, partitions=[{"size_mib": 24}, {"size_mib": 8, "type": "82"}],
                          patch={"version": PATCH, "updater": False})
    assert check(unit, network=True) == 5
    assert "fail to mount root partition at /tmpRoot" in texts(unit)
    assert mounted_at(unit, "/tmpRoot") == []


def test_unmeasurable_system_partition_refuses(make_appliance):
    unit = make_appliance(disk=None, patch={"version": PATCH, "updater": False})
    assert check(unit) == 16
    assert "RCPartitionConfigs(/dev/sda1) failed" in texts(unit)
    assert unit.message() == {"extramsg": SYS_INSUFFICIENT}
