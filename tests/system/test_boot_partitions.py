"""Boot partitions under the boot lock, the system partition's device and mount, and the partition
query, run through the probe inside the simulated appliance."""

import os
import re
import time

import pytest

from appliance import build_path, kernel_has

pytestmark = pytest.mark.skipif(not os.path.exists(build_path("bin", "testbed", "probe")),
                                reason="the probe is not built")

MOUNT_FAILED = re.compile(r"boot/boot_lock\(\d+\): failed to mount boot device (\S+) /tmp/bootmnt "
                          r"\(errno:(\d+)\) as (ext2|vfat)")


def mount_errors(texts):
    """{type: errno} of the failed-mount lines, which must be all the lines given."""
    matches = [MOUNT_FAILED.fullmatch(t) for t in texts]
    assert all(matches), texts
    return {m.group(3): int(m.group(2)) for m in matches}


def steps(result):
    """[(step, value)] of a boot-seq probe run, in order."""
    assert result.returncode == 0, result.stderr
    return [(k, v if k.startswith("cat:") else int(v))
            for k, v in (line.split("=", 1) for line in result.stdout.splitlines())]


def boot_seq(unit, *seq):
    return steps(unit.probe("boot-seq", *seq))


def mounted_at(unit, point):
    """Devices mounted at point, bottom first."""
    text = unit.run(["/bin/cat", "/proc/self/mounts"]).stdout
    return [line.split()[0] for line in text.splitlines() if line.split()[1] == point]


def lock_messages(unit):
    return [t for t in unit.syslog_texts() if t.startswith("boot/boot_lock") or "fail" in t]


# -- mounting -------------------------------------------------------------------------------------

def test_null_device_mounts_the_boot_image_partition_and_holds_the_lock(make_appliance):
    unit = make_appliance(boot1={"files": {"which": "factory"}}, boot2={"files": {"which": "images"}})
    assert boot_seq(unit, "m:-", "sem") == [("m:-", 0), ("sem", 0)]
    assert unit.read_text("/tmp/bootmnt/which") == "images"
    assert mounted_at(unit, "/tmp/bootmnt") == ["/dev/plimboot2"]
    assert unit.install_flag_writes() == "1"
    # The semaphore taken by the ended process was given back by the kernel; the counter was not.
    assert boot_seq(unit, "sem", "u", "sem") == [("sem", 1), ("u", 0), ("sem", 1)]
    assert unit.install_flag_writes() == "1"
    assert mounted_at(unit, "/tmp/bootmnt") == []
    assert lock_messages(unit) == []


def test_wrappers_mount_their_own_partitions(make_appliance):
    unit = make_appliance(boot1={"files": {"which": "factory"}}, boot2={"files": {"which": "images"}})
    assert boot_seq(unit, "m1", "cat:/tmp/bootmnt/which", "u1", "m2", "cat:/tmp/bootmnt/which", "u2",
                    "cat:/tmp/bootmnt/which") == [
        ("m1", 0), ("cat:/tmp/bootmnt/which", "factory"), ("u1", 0),
        ("m2", 0), ("cat:/tmp/bootmnt/which", "images"), ("u2", 0), ("cat:/tmp/bootmnt/which", "-")]
    assert unit.install_flag_writes() == "1010"


@pytest.mark.parametrize("fs", ["vfat", None])
def test_device_ext2_refuses_is_tried_as_vfat(make_appliance, fs):
    unit = make_appliance(boot2={"fs": fs})
    if fs == "vfat" and kernel_has("vfat"):
        assert boot_seq(unit, "m", "u") == [("m", 0), ("u", 0)]
        assert lock_messages(unit) == []
    else:
        if fs == "vfat":
            # The mount itself cannot succeed here; what is checked is the second attempt.
            print("this kernel has no vfat (not in /proc/filesystems): only the failed second "
                  "attempt is checked")
        assert boot_seq(unit, "m", "sem") == [("m", -1), ("sem", 1)]
        # Each type tried is named with its own error: EINVAL from ext2 on a partition that is not
        # ext2, ENODEV from vfat on a kernel without it.
        assert mount_errors(lock_messages(unit)) == {"ext2": 22, "vfat": 22 if kernel_has("vfat") else 19}
        assert mounted_at(unit, "/tmp/bootmnt") == []
    assert unit.install_flag_writes() == "10"


def test_vfat_partition_mounts_at_the_second_attempt(make_appliance):
    if not kernel_has("vfat"):
        pytest.skip("this kernel has no vfat (not in /proc/filesystems)")
    unit = make_appliance(boot2={"fs": "vfat", "files": {"zImage": "k"}})
    assert boot_seq(unit, "m") == [("m", 0)]
    assert unit.read_text("/tmp/bootmnt/zImage") == "k"
    assert lock_messages(unit) == []


def test_busy_device_fails_without_a_message_and_without_vfat(appliance):
    handle = appliance.hold_device("plimboot2")
    try:
        assert boot_seq(appliance, "m", "sem") == [("m", -1), ("sem", 1)]
    finally:
        appliance.release_device(handle)
    assert lock_messages(appliance) == []
    assert appliance.install_flag_writes() == "10"
    assert boot_seq(appliance, "m", "u") == [("m", 0), ("u", 0)]


def test_missing_device_node_fails_with_its_errno(make_appliance):
    unit = make_appliance(boot2=None)
    assert boot_seq(unit, "m", "u") == [("m", -1), ("u", 0)]
    texts = lock_messages(unit)
    assert all(MOUNT_FAILED.fullmatch(t).group(1) == "/dev/plimboot2" for t in texts)
    assert mount_errors(texts) == {"ext2": 2, "vfat": 2 if kernel_has("vfat") else 19}
    assert unit.install_flag_writes() == "10"


@pytest.mark.parametrize("planted", ["dir", "link", "file", "foreign dir"])
def test_mount_point_is_made_our_own_real_directory(appliance, planted):
    appliance.sh("mkdir -p /tmp/elsewhere")
    if planted == "dir":
        appliance.sh("mkdir /tmp/bootmnt")
    elif planted == "foreign dir":
        # Another user's directory could be swapped for a link between the check and the mount.
        appliance.sh("mkdir /tmp/bootmnt && touch /tmp/bootmnt/theirs && chown -R 65534 /tmp/bootmnt")
    elif planted == "link":
        appliance.sh("ln -s /tmp/elsewhere /tmp/bootmnt")
    else:
        appliance.sh("touch /tmp/bootmnt")
    # What was planted is put out of the way (another user's directory moved aside with its content)
    # and the partition mounted on a directory of root's own.
    assert boot_seq(appliance, "m", "sem") == [("m", 0), ("sem", 0)]
    assert mounted_at(appliance, "/tmp/elsewhere") == []
    assert mounted_at(appliance, "/tmp/bootmnt") == ["/dev/plimboot2"]
    st = appliance.fs.lstat("/tmp/bootmnt")
    assert st.st_uid == 0
    aside = [n for n in appliance.fs.listdir("/tmp") if n.startswith("bootmnt.planted.")]
    if planted == "foreign dir":
        assert len(aside) == 1 and appliance.exists("/tmp/%s/theirs" % aside[0])
    else:
        assert aside == []


def test_mount_left_by_a_dead_run_is_taken_off_under_the_lock(make_appliance):
    unit = make_appliance(boot1={"files": {"which": "factory"}}, boot2={"files": {"which": "images"}})
    # The probe ends holding its mount, as a run killed mid-install does.
    assert boot_seq(unit, "m1") == [("m1", 0)]
    assert mounted_at(unit, "/tmp/bootmnt") == ["/dev/plimboot1"]
    assert boot_seq(unit, "m", "cat:/tmp/bootmnt/which", "u") == [
        ("m", 0), ("cat:/tmp/bootmnt/which", "images"), ("u", 0)]
    assert mounted_at(unit, "/tmp/bootmnt") == []
    stale = [t for t in unit.syslog_texts() if "left mounted by an earlier run" in t]
    assert len(stale) == 1, unit.syslog_texts()
    # The dead holder's raise has no undo: the process that finds its mount lowers for it.
    assert unit.install_flag_level() == 0


# -- keeping the lock balanced --------------------------------------------------------------------

@pytest.mark.parametrize("seq,flag", [
    (["u"], ""),
    (["u", "u"], ""),
    (["m", "u"], "10"),
    (["m", "u", "u"], "10"),
    (["u", "m", "u"], "10"),
    (["m", "u", "m", "u"], "1010"),
    (["unlock", "lock", "unlock", "unlock"], "10"),
])
def test_install_flag_balanced_whatever_the_order(appliance, seq, flag):
    result = boot_seq(appliance, *seq, "sem")
    assert [v for k, v in result if k in ("m", "u")] == [0] * sum(s in ("m", "u") for s in seq)
    assert result[-1] == ("sem", 1)
    assert appliance.install_flag_writes() == flag
    assert mounted_at(appliance, "/tmp/bootmnt") == []


def test_second_mount_by_the_holder_does_not_wait_on_itself(appliance):
    # The device is mounted already: the second mount fails busy, and the lock stays with the mount.
    assert boot_seq(appliance, "m", "m", "sem", "u", "u", "sem") == [
        ("m", 0), ("m", -1), ("sem", 0), ("u", 0), ("u", 0), ("sem", 1)]
    assert appliance.install_flag_writes() == "10"
    assert mounted_at(appliance, "/tmp/bootmnt") == []


def test_failed_mount_then_unmount_lowers_once(make_appliance):
    unit = make_appliance(boot2={"fs": None})
    assert boot_seq(unit, "m", "u", "u", "sem") == [("m", -1), ("u", 0), ("u", 0), ("sem", 1)]
    assert unit.install_flag_writes() == "10"


def test_without_install_flag_the_mount_goes_on_unlocked(make_appliance):
    unit = make_appliance(install_flag=False)
    assert boot_seq(unit, "m", "sem", "u", "sem") == [("m", 0), ("sem", 1), ("u", 0), ("sem", 1)]
    texts = lock_messages(unit)
    assert len(texts) == 1
    assert re.fullmatch(r"boot/boot_lock\(\d+\): failed to open /proc/sys/kernel/plim_install_flag",
                        texts[0])


# -- a partition that stays mounted ---------------------------------------------------------------

UNMOUNT_FAILED = re.compile(r"boot/boot_lock\(\d+\): failed to unmount /tmp/bootmnt \(errno:16\)")


def hold_open(unit, path):
    """A process of the unit that keeps path open (from the moment it exists, then /tmp/held is made)
    until it is killed; its pid."""
    unit.start(["/bin/sh", "-c", "echo $$ > /tmp/opener.pid; while [ ! -e %s ]; do sleep 0.05; done; "
                "exec 3<%s; touch /tmp/held; exec sleep 300" % (path, path)], preload_nosleep=False)
    deadline = time.monotonic() + 30
    while not unit.read_text("/tmp/opener.pid") and time.monotonic() < deadline:
        time.sleep(0.02)
    return int(unit.read_text("/tmp/opener.pid"))


def test_unmount_of_a_busy_partition_fails_and_keeps_the_lock_while_mounted(make_appliance):
    unit = make_appliance(boot2={"files": {"which": "images"}})
    opener = hold_open(unit, "/tmp/bootmnt/which")
    assert steps(unit.probe("boot-seq", "m", "wait:/tmp/held", "u", "sem", "m", "sem", "u", preload_nosleep=False)) == [
        ("m", 0), ("wait:/tmp/held", 0), ("u", -1), ("sem", 0), ("m", -1), ("sem", 0), ("u", -1)]
    assert len([t for t in unit.syslog_texts() if UNMOUNT_FAILED.fullmatch(t)]) == 2, unit.syslog_texts()
    # The process ended with the partition mounted: the semaphore came back by its undo, the raise
    # stays until the next mount under the lock takes the mount off.
    assert mounted_at(unit, "/tmp/bootmnt") == ["/dev/plimboot2"]
    assert (unit.install_flag_writes(), boot_seq(unit, "sem")) == ("1", [("sem", 1)])
    unit.sh("kill -9 %d; while kill -0 %d 2>/dev/null; do sleep 0.05; done" % (opener, opener))
    assert boot_seq(unit, "m", "cat:/tmp/bootmnt/which", "u", "sem") == [
        ("m", 0), ("cat:/tmp/bootmnt/which", "images"), ("u", 0), ("sem", 1)]
    assert mounted_at(unit, "/tmp/bootmnt") == []
    assert unit.install_flag_level() == 0


# -- waiting for another holder -------------------------------------------------------------------

def start_holder(unit):
    """A process that mounts, then waits for /tmp/go before it unmounts. Returns (proc, pid)."""
    holder = unit.start(["/bin/sh", "-c", "echo $$ > /tmp/holder.pid; exec "
                         "/usr/libexec/testbed/probe boot-seq m wait:/tmp/go u"],
                        preload_nosleep=False)
    assert holder.stdout.readline() == b"m=0\n"
    return holder, int(unit.read_text("/tmp/holder.pid"))


@pytest.mark.parametrize("release", ["unmount", "death"])
def test_second_process_waits_until_the_holder_releases_or_dies(make_appliance, release):
    unit = make_appliance(boot1={"files": {"which": "factory"}})
    holder, pid = start_holder(unit)
    waiter = unit.start(["/usr/libexec/testbed/probe", "boot-seq", "m1", "u1"])
    time.sleep(1.0)
    assert waiter.poll() is None, "the second process did not wait"
    assert unit.install_flag_writes() == "1"
    if release == "unmount":
        unit.write_file("/tmp/go", "")
        assert holder.wait(timeout=60) == 0
    else:
        unit.sh("kill -9 %d" % pid)
    out, err = waiter.communicate(timeout=60)
    assert (waiter.returncode, out) == (0, b"m1=0\nu1=0\n"), err
    # A holder that died never lowered its raise (the counter has no undo): the waiter, finding the
    # dead holder's mount, lowers for it before its own raise is lowered.
    assert unit.install_flag_writes() == ("1010" if release == "unmount" else "1100")
    assert boot_seq(unit, "sem") == [("sem", 1)]


# -- system partition -----------------------------------------------------------------------------

@pytest.mark.parametrize("raid,sas,ret,path", [
    ("no", "no", "0", "/dev/sda1"),
    ("yes", "no", "0", "/dev/md0"),
    ("yes", "yes", "0", "/dev/md0"),
    ("no", "yes", "-1", ""),
])
def test_system_device_follows_the_platform_flags(make_appliance, raid, sas, ret, path):
    from appliance.unit import DEFAULT_PLIMINFO
    unit = make_appliance(pliminfo=dict(DEFAULT_PLIMINFO, supportraid=raid, supportsas=sas))
    r = unit.probe("sys-device")
    assert (r.fields["ret"], r.fields["path"]) == (ret, path)
    if ret == "-1":
        assert any("SAS model should goes here" in t for t in unit.syslog_texts(3))


def test_partition_query_reads_the_disk_table(make_appliance):
    unit = make_appliance(partitions=[{"size_mib": 24, "fs": "ext4"}, {"size_mib": 8, "type": "82"},
                                      {"start": 1333332, "size": 2048, "type": "fd"}])
    for disk in ("/dev/sda", "sda"):
        r = unit.probe("partition", 3, disk)
        assert (r.fields["size"], r.fields["start"], r.fields["type"]) == ("2048", "1333332", "fd")
    assert unit.probe("partition", 4, "sda").fields["size"] == "-1"


def test_root_partition_mounted_once_and_unmounted(appliance):
    r = appliance.probe("mount-root", "/dev/sda1", "/dev/sda1")
    assert r.stdout.splitlines() == ["ret=0", "ret=0"]
    assert mounted_at(appliance, "/tmpRoot") == ["/dev/sda1"]
    texts = appliance.syslog_texts()
    assert [t.split(" ", 1)[1] for t in texts if "already mounted" in t] == [
        "already mounted. dev=/dev/sda1, path=/tmpRoot"]
    assert appliance.probe("umount", "/tmpRoot").fields["ret"] == "0"
    assert mounted_at(appliance, "/tmpRoot") == []
    # Nothing mounted: the unmount command's failure is the result.
    assert appliance.probe("umount", "/tmpRoot", "network").fields["ret"] != "0"


def test_root_partition_mount_failure_returns_the_status(appliance):
    r = appliance.probe("mount-root", "/dev/sda2")
    assert r.fields["ret"] not in ("0", None)
    assert any(re.fullmatch(r"updater:\d+ mount root partition failed\. devPath=/dev/sda2, "
                            r"path=/tmpRoot", t) for t in appliance.syslog_texts(3))
    assert mounted_at(appliance, "/tmpRoot") == []
