"""The disk check (-d): in a network install, may the patch follow the system on the disks?"""

import pytest

from appliance import DEFAULT_PATCH_VERSION, DEFAULT_PLIMINFO, DEFAULT_VERSION, kv_text

PATCH = "/volume1/upd@te"
UPDATER = PATCH + "/updater"
MOUNT_FAILED = "fail to mount root partition at /tmpRoot"
PATCH_VERSION = dict(DEFAULT_PATCH_VERSION, unique=DEFAULT_PLIMINFO["unique"])


def disk_system(version=None, pliminfo=None):
    """System partition files of an installed system."""
    return {"etc.defaults/VERSION": kv_text(version or DEFAULT_VERSION),
            "etc.defaults/pliminfo.conf": kv_text(pliminfo or DEFAULT_PLIMINFO)}


def disk_check(unit):
    result = unit.run([UPDATER, "-d", PATCH])
    # Whatever the outcome, the system partition is not left mounted.
    assert unit.sh("grep -q ' /tmpRoot ' /proc/mounts").returncode != 0
    return result.returncode


def logged(unit, text):
    return any(t.startswith("updater:") and t.endswith(" " + text) for t in unit.syslog_texts())


@pytest.mark.parametrize("disk", ["sda", "md0"])
def test_older_system_on_the_disk_takes_the_patch(make_appliance, disk):
    # The unit's own flags pick the device: md0 on RAID models, sda1 otherwise.
    pliminfo = dict(DEFAULT_PLIMINFO, supportraid="yes" if disk == "md0" else "no")
    unit = make_appliance(network_install=True, disk=disk, pliminfo=pliminfo, patch={"version": PATCH_VERSION},
                          system_files=disk_system(dict(DEFAULT_VERSION, buildnumber="7000")))
    assert disk_check(unit) == 0, unit.syslog_texts()
    assert "Upgrade from version 6.2.7000 to version 6.2.7400" in unit.update_log()


# Installed record on the disk, patch record, expected status.
CASES = [
    ("same build", dict(DEFAULT_VERSION, buildnumber="7400"), PATCH_VERSION, 0),
    ("newer build on the disk", dict(DEFAULT_VERSION, buildnumber="7500"), PATCH_VERSION, 10),
    ("very old build: no intermediate release in a network install", dict(DEFAULT_VERSION, buildnumber="5000"),
     PATCH_VERSION, 0),
    ("major version 1 on the disk", dict(DEFAULT_VERSION, majorversion="1"), PATCH_VERSION, 13),
    ("patch without VERSION", DEFAULT_VERSION, None, 7),
    ("patch VERSION without unique", DEFAULT_VERSION, dict(PATCH_VERSION, unique=None), 9),
]


@pytest.mark.parametrize("installed, patch_version, status", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_upgrade_path_against_the_disk(make_appliance, installed, patch_version, status):
    unit = make_appliance(network_install=True, patch={"version": patch_version},
                          system_files=disk_system(installed))
    assert disk_check(unit) == status, unit.syslog_texts()


@pytest.mark.parametrize("system_files", [
    {},                                                          # a fresh disk
    {"etc.defaults/VERSION": kv_text(DEFAULT_VERSION)},          # no information file
    {"etc.defaults/pliminfo.conf": kv_text(DEFAULT_PLIMINFO)},   # no VERSION
], ids=["empty", "no pliminfo.conf", "no VERSION"])
def test_disk_without_a_readable_system_takes_any_patch(make_appliance, system_files):
    # Even a patch that would be refused over a system: the disk has none to compare with.
    unit = make_appliance(network_install=True, patch={"version": None}, system_files=system_files)
    assert disk_check(unit) == 0, unit.syslog_texts()


@pytest.mark.parametrize("scenario", [
    {"disk": None},                                                   # no system partition at all
    {"partitions": [{"size_mib": 8, "type": "83"}]},                  # a partition without a file system
], ids=["no device", "unformatted"])
def test_system_partition_that_cannot_be_mounted(make_appliance, scenario):
    unit = make_appliance(network_install=True, patch={"version": PATCH_VERSION}, **scenario)
    assert disk_check(unit) == 5
    assert logged(unit, MOUNT_FAILED), unit.syslog_texts()


def test_busy_system_partition(make_appliance):
    unit = make_appliance(network_install=True, patch={"version": PATCH_VERSION}, system_files=disk_system())
    handle = unit.hold_device("sda1")
    try:
        assert disk_check(unit) == 5
    finally:
        unit.release_device(handle)
    assert logged(unit, MOUNT_FAILED)


def test_disk_check_does_not_touch_the_patch_or_the_disk(make_appliance):
    unit = make_appliance(network_install=True, patch={"version": PATCH_VERSION}, system_files=disk_system())
    before_disk, before_patch = unit.system_files(), unit.volume_files(sub="upd@te")
    assert disk_check(unit) == 0
    assert unit.system_files() == before_disk
    assert unit.volume_files(sub="upd@te") == before_patch


# A record on the disks that cannot be read safely must never pass as "no system there". The disk's
# files are planted through a mount of the partition of its own, before the check.
@pytest.mark.parametrize("name, plant, code", [
    ("VERSION", "mkfifo {f}", 6),
    ("VERSION", "ln -s /dev/zero {f}", 6),
    ("VERSION", "ln -s /etc.defaults/VERSION {f}", 6),   # a link into this unit
    ("VERSION", "head -c 2097152 /dev/zero | tr '\\0' x > {f}", 6),
    ("pliminfo.conf", "mkfifo {f}", 8),
], ids=["fifo", "link to /dev/zero", "link into this unit", "2 MiB without a line feed", "fifo info file"])
def test_disk_record_that_cannot_be_read_safely_is_refused(make_appliance, name, plant, code):
    unit = make_appliance(network_install=True, patch={"version": PATCH_VERSION}, system_files=disk_system())
    f = "/mnt/disk/etc.defaults/" + name
    r = unit.sh("mkdir -p /mnt/disk && mount /dev/sda1 /mnt/disk && rm -f %s && { %s; }; rc=$?; umount /mnt/disk; "
                "exit $rc" % (f, plant.format(f=f)))
    assert r.returncode == 0, r.stderr
    assert disk_check(unit) == code, unit.syslog_texts()
    assert any("refused" in t for t in unit.syslog_texts())
