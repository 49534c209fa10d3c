"""Hostile and broken patches, and a unit short of resources: every run ends within a bound, runs
nothing from a name, ends with a true outcome (a failure never reads as R or S) and leaves the old boot
images in place unless the update really completed."""

import errno
import os
import subprocess
import tempfile

import pytest

from appliance import DEFAULT_PLIMINFO, build_path, kv_text, updater_binary
from appliance.full_patch import (BOOT_IMAGES, PATCH_DIR, PATCH_VERSION, UPDATER, boot_partition_verifies,
                                  make_updatable_unit, old_boot_files, patch_files, patch_scenario, root_archive)
from test_update_flow import DONE, assert_failed, staged

# A run still going after this long has hung; the bound is not a speed measurement.
BOUND = 60
OBSOLETE = "i211Tools.tgz"   # removed from the boot partition before the images are installed
VERSION = PATCH_DIR + "/VERSION"
RECORD = PATCH_DIR + "/checksum.plim"
DUAL_HEAD = dict(DEFAULT_PLIMINFO, support_dual_head="yes")


def old_images(boot_media_ran):
    """The boot partition after a failed run: untouched before the boot-media phase, else the old
    images back in place and only the obsolete file gone."""
    files = old_boot_files()
    if boot_media_ran:
        del files[OBSOLETE]
    return files


def assert_true_outcome(unit, result, letter, status):
    """Exit status, final record and update log agree, and a failure never reads as success."""
    record = unit.progress()
    failures = [t for t in unit.syslog_texts(3) if "fail" in t.lower() or "lake" in t.lower()]
    assert (result.returncode, record) == (status, (letter, -status)), (unit.update_log()[-1:], failures[-8:])
    if status:
        assert record[0] not in "RS"
        assert_failed(unit, result, letter, status)
    else:
        assert unit.update_log()[-1] == DONE
        assert unit.install_flag_level() == 0


def assert_nothing_ran_from_a_name(unit):
    assert not [name for name in unit.fs.listdir("/tmp") if name.startswith("pwned")]


def assert_new_images(unit):
    boot = unit.boot_files(2)
    for name in BOOT_IMAGES:
        assert boot[name] == patch_files()[name], name
    assert boot_partition_verifies(unit)


# -- changes made to a sealed patch ---------------------------------------------------------------

def version(**changes):
    """VERSION text: the good patch record with keys changed (None leaves a key out)."""
    return kv_text(dict(PATCH_VERSION, **changes))


def write(name, data):
    return lambda unit: unit.write_file(PATCH_DIR + "/" + name, data)


def fifo(name):
    return lambda unit: unit.fs.mkfifo(PATCH_DIR + "/" + name)


def device(name, numbers="1 3"):
    """A character device node (1 3: the null device, 1 5: the zero device) at the patch file."""
    path = PATCH_DIR + "/" + name
    return lambda unit: unit.sh("rm -rf '%s' && mknod '%s' c %s" % (path, path, numbers))


def link(name, target):
    return lambda unit: unit.fs.symlink(target, PATCH_DIR + "/" + name)


def directory(name):
    path = PATCH_DIR + "/" + name
    return lambda unit: unit.sh("rm -f '%s' && mkdir '%s'" % (path, path))


def remove(name):
    return lambda unit: unit.fs.remove(PATCH_DIR + "/" + name)


def huge_version(unit):
    # The keys come first; 64 MiB of comment lines follow them.
    unit.write_file(VERSION, version() + ("#" + "x" * 1022 + "\n") * (64 * 1024))


def write_names(names):
    return lambda unit: [unit.write_file(PATCH_DIR + "/" + name, data) for name, data in names.items()]


def edit_record(edit):
    """Rewrites the sealed record's text with edit(text)."""
    return lambda unit: unit.write_file(RECORD, edit(unit.read_text(RECORD)))


def record_line(text, name):
    return next(line for line in text.splitlines(keepends=True) if line.split()[2] == name)


def traversal_line(text, name="zImage"):
    """The image's line with a path leaving the directory; the image's name follows the path."""
    fields = record_line(text, name).split()
    return " ".join(fields[:2] + ["../../../../etc/passwd", name] + fields[3:]) + "\n"


def traversal_ahead(text):
    return traversal_line(text) + text


def traversal_instead(text):
    return text.replace(record_line(text, "zImage"), traversal_line(text))


def without_line(name):
    return lambda text: text.replace(record_line(text, name), "")


def long_lines(text):
    # Both lines are longer than the 511 characters a record line is read in; the second names an
    # image, but not in its path field.
    return text + "x" * 4096 + "\n" + "0 0 " + "y" * 600 + " zImage 0 0\n"


def planted_staged_link(unit):
    unit.write_file("/etc/victim", "keep me\n")
    unit.fs.symlink("/etc/victim", "/volume1/PlimUpgrade.tar")


def victim_untouched(unit):
    assert unit.read_text("/etc/victim") == "keep me\n"
    assert "PlimUpgrade.tar" in unit.volume_files()   # a regular file of its own now


def record_names_no_passwd(unit):
    assert b"passwd" not in unit.boot_files(2)["checksum.plim"]


SHELL_NAMES = {"$(touch /tmp/pwned)": b"1", "`touch /tmp/pwned2`": b"2", "x;touch /tmp/pwned3": b"3",
               "q'\"": b"4", "-r": b"5", "-f": b"6", "--": b"7", "-e": b"8"}
UNSEALABLE_NAMES = {"a b": b"1", "line\nbreak": b"2", " lead": b"3", "tab\there": b"4",
                    "$(touch /tmp/pwned4)\nx": b"5"}


def row(id, letter, status, after=None, files=None, args=(), check=None, **scenario):
    """One hostile patch: files replace the payload before sealing (None removes one), after(unit)
    changes the sealed patch, args follow the program name; the run must end with letter/-status."""
    return pytest.param(dict(after=after, files=files or {}, args=list(args), check=check,
                             scenario=scenario), letter, status, id=id)


NOFLASH = {"noflashupdate": b""}


def zstd(data, *options):
    return subprocess.run(["zstd", "-q", "-c", *options], input=data, stdout=subprocess.PIPE, check=True).stdout


def damaged(archive, at, length):
    return archive[:at] + bytes(b ^ 0x55 for b in archive[at:at + length]) + archive[at + length:]


ZSTD_TAR = root_archive({"bin/big": bytes(range(256)) * 4096}, "zstd")
ZSTD_SIZED = zstd(b"a tar that declares its size" * 1024, "--content-size")

HOSTILE = [
    # VERSION, read before anything is written
    row("version-empty", "A", 7, write("VERSION", "")),
    row("version-binary-garbage", "A", 9, write("VERSION", bytes(range(256)) * 64)),
    # Over the size a key=value file may have: refused before any key is read (no unique: 9).
    row("version-huge", "A", 9, huge_version),
    row("version-no-final-newline", "R", 0, write("VERSION", version().rstrip("\n"))),
    row("version-duplicate-key-first-wins", "A", 10,
        write("VERSION", 'buildnumber="7000"\n' + version())),
    row("version-key-missing", "A", 7, write("VERSION", version(plimhdpackimgextractsize=None))),
    row("version-sizes-negative", "R", 0, write("VERSION", version(
        extractsize="-1", packageextractsize="-1", indexdbextractsize="-1", plimhdpackimgextractsize="-1"))),
    row("version-size-huge", "A", 16, write("VERSION", version(extractsize="99999999999999999999"))),
    row("version-sizes-not-numbers", "R", 0, write("VERSION", version(
        extractsize="lots", packageextractsize="many", indexdbextractsize="x", plimhdpackimgextractsize="?"))),
    row("version-fifo", "A", 7, fifo("VERSION")),
    row("version-device", "A", 7, device("VERSION", "1 5")),
    row("version-link-to-device", "A", 7, link("VERSION", "/dev/zero")),
    # checksum.plim: only a line whose path is the image's name speaks for it
    row("record-garbage", "P", 16, write("checksum.plim", bytes(range(256)) * 64)),
    row("record-long-lines", "R", 0, edit_record(long_lines)),
    row("record-traversal-line-ahead", "R", 0, edit_record(traversal_ahead), check=record_names_no_passwd),
    row("record-traversal-line-only", "P", 16, edit_record(traversal_instead)),
    row("record-without-rd.gz-line", "P", 16, edit_record(without_line("rd.gz"))),
    row("record-lists-missing-vender", "R", 0, remove("vender"), files={"vender": b"vendor data\n"}),
    row("record-fifo", "P", 19, fifo("checksum.plim")),
    row("record-device", "P", 19, device("checksum.plim")),
    row("record-link-out", "P", 16, link("checksum.plim", "/etc/passwd")),
    # boot images
    row("zImage-fifo", "P", 19, fifo("zImage")),
    row("zImage-zero-device", "P", 19, device("zImage", "1 5")),
    row("zImage-link-out", "P", 21, link("zImage", "/etc/passwd")),
    row("rd.gz-dangling-link", "P", 19, link("rd.gz", "/nowhere/rd.gz")),
    row("grub_cksum.plim-directory", "P", 19, directory("grub_cksum.plim")),
    row("vender-fifo", "P", 19, fifo("vender"), files={"vender": b"vendor data\n"}),
    row("rd.gz-missing", "P", 19, files={"rd.gz": None}),
    row("hda1.tgz-fifo", "P", 19, fifo("hda1.tgz")),
    row("hda1.tgz-fifo-noflashupdate", "C", 26, fifo("hda1.tgz"), files=NOFLASH, args=["-x"]),
    row("hda1.tgz-device-noflashupdate", "C", 26, device("hda1.tgz"), files=NOFLASH),
    # a zstd root archive that does not decompress whole: nothing staged
    row("hda1.tgz-zstd-truncated", "C", 26, files=dict(NOFLASH, **{"hda1.tgz": ZSTD_TAR[:-9]}), args=["-x"]),
    row("hda1.tgz-zstd-frame-never-ends", "C", 26, files=dict(NOFLASH, **{"hda1.tgz": ZSTD_TAR[:200]}),
        args=["-x"]),
    row("hda1.tgz-zstd-corrupt-block", "C", 26, files=dict(NOFLASH, **{"hda1.tgz": damaged(ZSTD_TAR, 20, 40)}),
        args=["-x"]),
    row("hda1.tgz-zstd-wrong-content-size", "C", 26,
        files=dict(NOFLASH, **{"hda1.tgz": ZSTD_SIZED[:5] + b"\xff" + ZSTD_SIZED[6:]}), args=["-x"]),
    row("hda1.tgz-zstd-magic-only", "C", 26, files=dict(NOFLASH, **{"hda1.tgz": b"\x28\xb5\x2f\xfd"}),
        args=["-x"]),
    # names
    row("names-shell-quotes-dashes", "R", 0, files=SHELL_NAMES, pliminfo=DUAL_HEAD),
    row("names-blanks-newlines", "R", 0, write_names(UNSEALABLE_NAMES)),
    # the volume the patch lies on
    row("volume-staged-name-planted-link", "R", 0, planted_staged_link, args=["-x"], check=victim_untouched),
]


@pytest.mark.parametrize("hostile, letter, status", HOSTILE)
def test_hostile_patch(make_appliance, hostile, letter, status):
    files = patch_files()
    for name, data in hostile["files"].items():
        if data is None:
            del files[name]
        else:
            files[name] = data
    unit = make_updatable_unit(make_appliance, files=files, **hostile["scenario"])
    if hostile["after"]:
        hostile["after"](unit)
    result = unit.run([UPDATER] + hostile["args"], timeout=BOUND)
    assert_nothing_ran_from_a_name(unit)
    assert_true_outcome(unit, result, letter, status)
    if status:
        flashed = letter != "A" and "noflashupdate" not in files
        assert unit.boot_files(2) == old_images(flashed)
        assert staged(unit) == []
    else:
        assert_new_images(unit)
    if hostile["check"]:
        hostile["check"](unit)


# -- a unit short of resources ----------------------------------------------------------------------

def test_volume_filling_up_during_the_decompression(make_appliance):
    # 4 MiB of root file system in a small xz archive, on a volume with 1 MiB left.
    unit = make_updatable_unit(make_appliance, files=patch_files(rootfs_kib=4096), volumes={"/volume1": 1024})
    result = unit.run([UPDATER, "-x"], timeout=BOUND)
    assert_true_outcome(unit, result, "C", 26)
    assert unit.boot_files(2) == old_images(True)
    assert staged(unit) == []


def test_boot_partition_too_small_for_the_new_images(make_appliance):
    files = patch_files(extra={"zImage": bytes(range(256)) * 4096})   # 1 MiB on a 512 KiB partition
    unit = make_updatable_unit(make_appliance, files=files, boot2={"size_kib": 512, "files": old_boot_files()})
    result = unit.run([UPDATER], timeout=BOUND)
    assert_true_outcome(unit, result, "P", 16)
    assert unit.boot_files(2) == old_images(True)


def sealed(files):
    """files plus the checksum record the patch tool makes for them with the test bed's VERSION and
    program, made outside the unit: a read-only volume cannot be sealed in place."""
    with tempfile.TemporaryDirectory() as d:
        payload = dict(files, VERSION=kv_text(PATCH_VERSION).encode())
        with open(updater_binary(), "rb") as f:
            payload["updater"] = f.read()
        for name, data in payload.items():
            os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        subprocess.run([build_path("bin", "mkpatch"), "--cksum", build_path("bin", "standin", "cksum"),
                        "checksum", d], check=True, capture_output=True)
        with open(os.path.join(d, "checksum.plim"), "rb") as f:
            return dict(files, **{"checksum.plim": f.read()})


def test_read_only_volume(make_appliance):
    unit = make_appliance(patch=patch_scenario(sealed(patch_files())), boot2={"files": old_boot_files()},
                          volumes={"/volume1": {"free_kib": 64 * 1024, "readonly": True}})
    before = unit.volume_files()
    result = unit.run([UPDATER], timeout=BOUND)
    # The current images cannot be backed up on the volume, so none is replaced.
    assert_true_outcome(unit, result, "P", 15)
    assert unit.boot_files(2) == old_images(True)
    assert unit.volume_files() == before


def damage_superblock(unit):
    r = unit.sh("yes garbage | dd of=/dev/plimboot2 bs=1024 seek=1 count=8 conv=notrunc iflag=fullblock")
    assert r.returncode == 0, r.stderr


@pytest.mark.parametrize("boot2, damage, ext2_errno", [
    (None, None, errno.ENOENT),
    ({"fs": None}, None, errno.EINVAL),
    ({"files": old_boot_files()}, damage_superblock, errno.EINVAL),
], ids=["missing", "unformatted", "damaged"])
def test_boot_partition_that_cannot_be_mounted(make_appliance, boot2, damage, ext2_errno):
    unit = make_updatable_unit(make_appliance, boot2=boot2)
    if damage:
        damage(unit)
    device = unit.read_file("/dev/plimboot2")
    result = unit.run([UPDATER], timeout=BOUND)
    # The obsolete files are removed from the boot partition before anything else touches it.
    assert_true_outcome(unit, result, "A", 21)
    assert unit.read_file("/dev/plimboot2") == device
    texts = unit.syslog_texts()
    assert any("Failed to mount boot partition" in t for t in texts)
    # Each type tried is named with its own error (vfat's depends on the kernel having it).
    tried = [t for t in texts if "failed to mount boot device" in t]
    assert [t for t in tried if "(errno:%d)" % ext2_errno in t and "ext2" in t], tried
    assert [t for t in tried if "errno" in t and "vfat" in t], tried
