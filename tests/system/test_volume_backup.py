"""The backup folder on the data volume and the rollback that restores from it.

An ordinary user may write the volume's top: whatever they plant at "plimb@ckup" or in it (a link to a
file or folder of root's, a FIFO, a file or folder of their own), and whatever they swap in after the
backup, must never be written through, hang the run, or end up on the boot partition. And a rollback on
a nearly full boot partition must leave every image whole, the old one or the new one."""

import hashlib
import os
import re

import pytest

from appliance.full_patch import (PATCH_DIR, UPDATER, fail_boot_commit, fail_boot_verification, make_updatable_unit,
                                  old_boot_files, patch_files)
from event_points import needs_preload, run_with_kill_points
from test_update_flow import assert_failed, assert_old_images

USER = 1000
VOLUME = "/volume1"
BACKUP = VOLUME + "/plimb@ckup"
RECORD = ".backup-complete"
VICTIM_DIR = "/etc.defaults"           # root's; the folder's link points here
VICTIM = VICTIM_DIR + "/VERSION"       # an entry's link points here
RUN_TIMEOUT = 60                       # a run takes seconds; this only catches a hang
FORGED_KERNEL = b"a kernel of the user"
IMAGES = ("zImage", "rd.gz", "grub_cksum.plim", "checksum.plim")


def as_user(unit, script):
    r = unit.run(["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups", "/bin/sh", "-c", script])
    assert r.returncode == 0, r.stderr


def sha(data):
    return hashlib.sha256(data).hexdigest()


def victims(unit):
    """{path: (mode, bytes)} of root's files that a planted link leads to."""
    return {path: (unit.fs.lstat(VICTIM_DIR + "/" + path).st_mode, data)
            for path, data in unit.fs.files(VICTIM_DIR).items()}


def logged(unit, pattern):
    return [t for t in unit.syslog_texts() if re.search(pattern, t)]


def failing_staging(files=None):
    """A patch whose root archive is no xz stream: with -x the staging fails (26) and rolls back."""
    files = dict(files or patch_files())
    files["hda1.tgz"] = b"not an xz stream"
    return files


# -- names planted on the volume -------------------------------------------------------------------

def forged_folder_script():
    """A folder of the user's that looks like a complete backup of their own kernel."""
    record = "saved zImage %s\\nsaved rd.gz %s\\n" % (sha(FORGED_KERNEL), sha(b"x"))
    return ("mkdir -m 0777 {b} && printf '%s' > {b}/zImage && printf x > {b}/rd.gz && "
            "printf '%s' > {b}/%s" % (FORGED_KERNEL.decode(), record, RECORD)).format(b=BACKUP)


def plant(unit, name, kind):
    """Plants kind at name (the folder, or an entry of a folder an older run left writable to all)."""
    path = BACKUP if name == "" else BACKUP + "/" + name
    if name:
        unit.sh("mkdir -p -m 0777 %s && chmod 0777 %s" % (BACKUP, BACKUP))
    if kind == "link":
        as_user(unit, "ln -s %s %s" % (VICTIM_DIR if name == "" else VICTIM, path))
    elif kind == "fifo":
        as_user(unit, "mkfifo -m 0666 %s" % path)
    elif kind == "file":
        as_user(unit, "printf '%s' > %s" % (FORGED_KERNEL.decode(), path))
    elif kind == "dir":
        as_user(unit, forged_folder_script() if name == "" else "mkdir -m 0777 %s && echo x > %s/planted" % (path, path))
    else:
        raise ValueError(kind)


def update(make_appliance):
    unit = make_updatable_unit(make_appliance)

    def outcome(unit, r):
        assert (r.returncode, unit.progress()) == (0, ("R", 0)), unit.syslog_texts()
        boot = unit.boot_files(2)
        assert all(boot[n] == patch_files()[n] for n in ("zImage", "rd.gz", "grub_cksum.plim"))
    return unit, [UPDATER], outcome


def rollback(make_appliance):
    """The commit fails after its renames: the rollback restores from the backup folder."""
    unit = make_updatable_unit(make_appliance)
    fail_boot_commit(unit)

    def outcome(unit, r):
        assert (r.returncode, unit.progress()) == (73, ("C", -73)), unit.syslog_texts()
        boot = unit.boot_files(2)
        assert {n: boot.get(n) for n in IMAGES} == {n: old_boot_files()[n] for n in IMAGES}
    return unit, [UPDATER], outcome


def rerun_after_kill(make_appliance):
    """A run killed with the ramdisk half written leaves its complete backup; the user then takes the
    folder's name (the folder is root's and closed to them, but the volume's top is not)."""
    unit = make_updatable_unit(make_appliance)
    assert run_with_kill_points(unit, [], at_event="open /tmp/bootmnt/.rd.gz.new").returncode == -9
    unit.sh("chmod 0777 %s" % VOLUME)
    as_user(unit, "mv %s %s/taken" % (BACKUP, VOLUME))

    def outcome(unit, r):
        assert (r.returncode, unit.progress()) == (0, ("R", 0)), unit.syslog_texts()
        assert unit.boot_files(2)["rd.gz"] == patch_files()["rd.gz"]
    return unit, [UPDATER], outcome


SCENARIOS = {"update": update, "rollback": rollback, "rerun after kill": rerun_after_kill}
KINDS = ("link", "fifo", "file", "dir")
ENTRIES = ("zImage", "rd.gz", "grub_cksum.plim", RECORD)


def rows():
    for scenario in SCENARIOS:
        marks = [needs_preload] if scenario == "rerun after kill" else []
        for kind in KINDS:
            yield pytest.param(scenario, "", kind, id="folder-%s-%s" % (kind, scenario), marks=marks)
    for scenario in ("update", "rollback"):
        for name in ENTRIES:
            for kind in KINDS:
                yield pytest.param(scenario, name, kind, id="%s-%s-%s" % (name, kind, scenario))


@pytest.mark.parametrize("scenario, name, kind", rows())
def test_a_name_planted_on_the_volume_is_never_used(make_appliance, scenario, name, kind):
    unit, argv, outcome = SCENARIOS[scenario](make_appliance)
    unit.sh("chmod 0777 %s" % VOLUME)
    plant(unit, name, kind)
    before = victims(unit)
    r = unit.run(argv, timeout=RUN_TIMEOUT)
    assert victims(unit) == before
    assert logged(unit, r"plimb@ckup is not the update's own: moved aside to plimb@ckup\.aside-")
    outcome(unit, r)
    assert FORGED_KERNEL not in unit.boot_files(2).values()
    assert unit.sh("grep -q ' /tmp/bootmnt ' /proc/mounts").returncode != 0


# -- copies changed after the backup -----------------------------------------------------------------

SWAPS = {
    # Root's own copy, its content changed on the volume (a bad disk, a stray write).
    "content changed": "printf changed > %s/zImage" % BACKUP,
    # The user renames the update's folder away and puts a complete-looking one of their own there.
    "folder swapped by a user": "chmod 0777 %s && setpriv --reuid=%d --regid=%d --clear-groups /bin/sh -c "
                                "\"mv %s %s/taken && %s\"" % (VOLUME, USER, USER, BACKUP, VOLUME,
                                                              forged_folder_script().replace('"', '\\"')),
}


@pytest.mark.parametrize("swap", SWAPS)
def test_a_copy_changed_after_the_backup_is_never_installed(make_appliance, swap):
    # The first verification round fails and meanwhile the backup is changed; the second passes, and
    # the failing commit then rolls back.
    unit = make_updatable_unit(make_appliance)
    fail_boot_commit(unit, last_round=SWAPS[swap])
    r = unit.run([UPDATER], timeout=RUN_TIMEOUT)
    boot = unit.boot_files(2)
    assert (r.returncode, unit.progress()) == (73, ("C", -73)), unit.syslog_texts()
    assert unit.update_log()[-1] == "Failed to accomplish the update! (errno = 73)"
    assert logged(unit, r"fail to rollback flash \(restore\)")
    assert FORGED_KERNEL not in boot.values()
    # What could be checked went back from the update's own folder, wherever the user moved it; a changed
    # copy never does, and the patch's VERSION left as a directory keeps the rollback from finishing.
    assert boot["rd.gz"] == old_boot_files()["rd.gz"]
    assert boot["zImage"] == (patch_files() if swap == "content changed" else old_boot_files())["zImage"]


# -- rollback on a nearly full boot partition --------------------------------------------------------

MIB = 1024 * 1024
SLACK = 128 * 1024   # what the fullest moment of the update leaves free on the boot partition
# (kernel before, after; ramdisk before, after), in bytes.
SIZES = {
    "kernel shrinks, ramdisk grows": (3 * MIB, 3 * MIB // 2, MIB, 5 * MIB // 2),
    "kernel grows, ramdisk shrinks": (3 * MIB // 2, 3 * MIB, 5 * MIB // 2, MIB),
    "both grow": (MIB, 2 * MIB, MIB, 2 * MIB),
    "both shrink": (2 * MIB, MIB, 2 * MIB, MIB),
}


def image(tag, size):
    return (tag.encode() * (size // len(tag) + 1))[:size - 16] + os.urandom(16)


def failure(kind):
    """(extra patch files, updater arguments, prepare(unit), final status, letter) of a failing step."""
    if kind == "staging":
        return {"hda1.tgz": b"not an xz stream"}, ["-x"], lambda unit: None, 26, "C"
    if kind == "verification":
        return {}, [], lambda unit: fail_boot_verification(unit, 5), 21, "P"
    if kind == "none":
        return {}, [], lambda unit: None, 0, "R"
    # The BIOS step: an image and its settings, but the module its tool needs is missing.
    return {"bios.ROM": b"rom", "platform.ini": b"[ini]"}, [], lambda unit: None, 21, "P"


def fill_boot_partition(unit, leave):
    """Writes a filler file on the boot image partition so that `leave` bytes stay free."""
    r = unit.sh("mkdir -p /tmp/fill && mount /dev/plimboot2 /tmp/fill && stat -f -c '%f %S' /tmp/fill")
    free_blocks, block = (int(v) for v in r.stdout.split())
    filler = free_blocks * block - leave
    assert filler > 0, "the boot partition is too small for the case"
    assert unit.sh("head -c %d /dev/zero > /tmp/fill/filler && umount /tmp/fill" % filler).returncode == 0


def room_unit(make_appliance, sizes, kind, leave):
    """A unit whose boot partition keeps leave(k0, k1, r0, r1) bytes free before the update."""
    k0, k1, r0, r1 = sizes
    old = dict(old_boot_files(), zImage=image("old kernel ", k0), **{"rd.gz": image("old ramdisk ", r0)})
    extra, args, prepare, status, letter = failure(kind)
    new = patch_files(extra=dict(extra, zImage=image("new kernel ", k1), **{"rd.gz": image("new ramdisk ", r1)}))
    unit = make_updatable_unit(make_appliance, files=new, boot2={"files": old, "size_kib": 16 * 1024})
    fill_boot_partition(unit, leave(k0, k1, r0, r1))
    prepare(unit)
    return unit, old, new, args, status, letter


def assert_whole_images(boot, old, new):
    for name in ("zImage", "rd.gz"):
        held = sha(boot.get(name, b""))
        assert held in (sha(old[name]), sha(new[name])), "%s is torn: %d bytes" % (name, len(boot.get(name, b"")))


def beside(k0, k1, r0, r1):
    """Room for the new images beside the old ones, and SLACK more."""
    return SLACK + k1 + r1


def in_place(k0, k1, r0, r1):
    """Room for the new images only where they replace the old ones in place."""
    return SLACK + max(0, k1 - k0, (k1 + r1) - (k0 + r0))


@pytest.mark.parametrize("kind", ["staging", "verification", "bios"])
@pytest.mark.parametrize("case", SIZES)
def test_a_failure_on_a_nearly_full_boot_partition_leaves_whole_images(make_appliance, case, kind):
    unit, old, new, args, status, letter = room_unit(make_appliance, SIZES[case], kind, beside)
    r = unit.run([UPDATER] + args, timeout=RUN_TIMEOUT)
    boot = unit.boot_files(2)
    assert_whole_images(boot, old, new)
    assert (r.returncode, unit.progress()) == (status, (letter, -status)), unit.syslog_texts()
    assert {n: boot[n] for n in ("zImage", "rd.gz")} == {n: old[n] for n in ("zImage", "rd.gz")}
    assert not [n for n in boot if n.startswith(".")]
    assert not unit.exists(BACKUP)


@pytest.mark.parametrize("case", SIZES)
def test_a_partition_without_room_beside_the_old_images_is_refused_before_any_change(make_appliance, case):
    unit, old, _, _, _, _ = room_unit(make_appliance, SIZES[case], "none", in_place)
    r = unit.run([UPDATER], timeout=RUN_TIMEOUT)
    assert (r.returncode, unit.progress()) == (16, ("P", -16)), unit.syslog_texts()
    assert logged(unit, r"no room on /tmp/bootmnt for the new boot files beside the installed ones: ")
    boot = unit.boot_files(2)
    assert {n: boot[n] for n in ("zImage", "rd.gz")} == {n: old[n] for n in ("zImage", "rd.gz")}
    assert not [n for n in boot if n.startswith(".")]
    assert not unit.exists(BACKUP)


@pytest.mark.parametrize("case", SIZES)
def test_a_restore_without_room_leaves_whole_images_and_says_so(make_appliance, case):
    # After a commit the partition fills up completely: the old images fit again only where they take
    # no more room than the new ones, each written in place of its new one.
    unit, old, new, _, _, _ = room_unit(make_appliance, SIZES[case], "none", beside)
    for step in (("boot-install", 0, 0), ("boot-commit", 0)):
        assert unit.probe(*step, cwd=PATCH_DIR).fields["ret"] == "0", unit.syslog_texts()
    assert unit.boot_files(2)["zImage"] == new["zImage"]
    unit.sh("mkdir -p /tmp/fill && mount /dev/plimboot2 /tmp/fill && (cat /dev/zero > /tmp/fill/junk; "
            "umount /tmp/fill)")
    ret = unit.probe("boot-restore", cwd=PATCH_DIR).fields["ret"]
    boot = unit.boot_files(2)
    assert_whole_images(boot, old, new)
    k0, k1, r0, r1 = SIZES[case]
    restored = k0 + r0 <= k1 + r1
    assert all(boot[n] == old[n] for n in ("zImage", "rd.gz")) == restored
    assert ret == ("0" if restored else "-1")
    if not restored:
        assert logged(unit, r"no room on /tmp/bootmnt to restore \[")


# -- what the backup refuses before anything is written ---------------------------------------------------

def test_a_volume_that_does_not_exist_is_refused(make_appliance):
    # A made-up volume would be made on the system partition and the backup and the staging put there.
    unit = make_updatable_unit(make_appliance)
    result = unit.run([UPDATER, "-v", "/volume7"])
    assert_failed(unit, result, "P", 15)
    assert not unit.exists("/volume7")
    assert any("/volume7" in t for t in unit.syslog_texts(3))
    assert_old_images(unit)


@pytest.mark.parametrize("name", ["zImage", "checksum.plim"])
def test_a_boot_image_that_is_a_link_is_refused_at_the_backup(make_appliance, name):
    unit = make_updatable_unit(make_appliance)
    assert unit.sh("mkdir -p /tmp/m && mount /dev/plimboot2 /tmp/m && rm /tmp/m/%s && ln -s rd.gz /tmp/m/%s && "
                   "umount /tmp/m" % (name, name)).returncode == 0
    before = unit.boot_files(2)
    del before["i211Tools.tgz"]  # the obsolete tools go before the backup, as in any update
    result = unit.run([UPDATER])
    assert_failed(unit, result, "P", 15)
    assert unit.boot_files(2) == before
    assert any("%s is a symbolic link" % name in t for t in unit.syslog_texts(3))
