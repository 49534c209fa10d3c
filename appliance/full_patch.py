"""A realistic patch directory for update scenarios: boot images, a root-file-system archive, package
archives, VERSION and a checksum record made by the patch tool with the unit's checksum tool."""

import io
import lzma
import os
import subprocess
import tarfile

from .unit import DEFAULT_PATCH_VERSION, DEFAULT_PLIMINFO, MKPATCH

PATCH_DIR = "/volume1/upd@te"
UPDATER = PATCH_DIR + "/updater"
BOOT_IMAGES = ("zImage", "rd.gz", "grub_cksum.plim")
PATCH_VERSION = dict(DEFAULT_PATCH_VERSION, unique=DEFAULT_PLIMINFO["unique"])


# The codec of the patches' root-file-system archives: xz, as producers make them by default, or zstd
# (UPDATER_TEST_CODEC=zstd runs every scenario with zstd archives).
ROOT_CODEC = os.environ.get("UPDATER_TEST_CODEC", "xz")


def tar_of(members):
    """An uncompressed tar holding {name: bytes}."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return raw.getvalue()


def root_archive(members, codec=None):
    """A compressed tar holding {name: bytes}, in codec (default ROOT_CODEC: xz or zstd)."""
    if (codec or ROOT_CODEC) == "zstd":
        # The stream's size goes into the frame, as from a file: the patch tool reads the extract size there.
        tar = tar_of(members)
        return subprocess.run(["zstd", "-q", "-c", "-3", "--stream-size=%d" % len(tar)], input=tar,
                              stdout=subprocess.PIPE, check=True).stdout
    return lzma.compress(tar_of(members))


def unpack_root_archive(archive):
    """The tar inside a root archive of either codec."""
    skippable = len(archive) >= 4 and 0x184D2A50 <= int.from_bytes(archive[:4], "little") <= 0x184D2A5F
    if archive.startswith(b"\x28\xb5\x2f\xfd") or skippable:
        return subprocess.run(["zstd", "-q", "-d", "-c"], input=archive, stdout=subprocess.PIPE, check=True).stdout
    return lzma.decompress(archive)


def patch_files(rootfs_kib=64, vendor=False, extra=None, codec=None):
    """{path: data} of a patch's payload (VERSION and the program come from the test bed); the root
    archive in codec (default ROOT_CODEC)."""
    files = {
        "zImage": b"new kernel " * 512,
        "rd.gz": b"new ramdisk " * 1024,
        "grub_cksum.plim": b"grub checksums of the new release\n",
        "hda1.tgz": root_archive({"etc/release": b"new release\n", "bin/blob": b"\x5a" * (rootfs_kib * 1024)},
                                 codec),
        "packages/example.spk": b"package payload\n",
        "indexdb.txz": lzma.compress(b"index database"),
        "plimhdpack_img.txz": lzma.compress(b"disk pack image"),
    }
    if vendor:
        files["vender"] = b"vendor data\n"
    files.update(extra or {})
    return files


def old_boot_files():
    """What /dev/plimboot2 holds before the update."""
    return {"zImage": b"old kernel", "rd.gz": b"old ramdisk", "grub_cksum.plim": b"old grub\n",
            "checksum.plim": b"old record\n", "i211Tools.tgz": b"obsolete"}


def seal(unit, directory=PATCH_DIR, summary=False):
    """Writes the patch's checksum.plim with the patch tool, inside the unit."""
    argv = [MKPATCH, "checksum", directory] + (["--summary"] if summary else [])
    r = unit.run(argv)
    assert r.returncode == 0, r.stderr
    return unit.read_text(directory + "/checksum.plim")


def patch_scenario(files=None, version=None):
    """The scenario's patch entry: the realistic payload and a VERSION for this unit's model."""
    return {"files": patch_files() if files is None else files,
            "version": PATCH_VERSION if version is None else version}


def make_updatable_unit(make_appliance, files=None, patch_version=None, unsealed=None, **scenario):
    """A unit with old boot images and a sealed, realistic patch in /volume1/upd@te; unsealed files
    ({name: data}) are added to the patch after its checksum record was written."""
    scenario.setdefault("boot2", {"files": old_boot_files()})
    unit = make_appliance(patch=patch_scenario(files, patch_version), **scenario)
    seal(unit)
    for name, data in (unsealed or {}).items():
        unit.write_file(PATCH_DIR + "/" + name, data)
    return unit


def verify(unit, directory):
    """The patch tool's verdict on a directory's checksum record alone (exit status, report)."""
    return _mkpatch_verify(unit, directory, "--record-only")


def verify_patch(unit, directory=PATCH_DIR, emmc_boot=False, trusted=(), record_only=False):
    """The patch tool's verdict on a patch: its record and its boot images as the updater installs them
    (the record alone with record_only, as the unit's update service checks it), after its signature
    when trusted names public keys of the unit."""
    options = ["--emmc-boot"] if emmc_boot else []
    options += ["--record-only"] if record_only else []
    for key in trusted:
        options += ["--trusted", key]
    return _mkpatch_verify(unit, directory, *options)


def _mkpatch_verify(unit, directory, *options):
    r = unit.run([MKPATCH, "verify", directory] + list(options))
    return r.returncode, r.stdout + r.stderr


def fail_boot_commit(unit, last_round=":"):
    """The commit of the boot images fails after its renames, so that the run rolls back from its backup:
    the first verification round (which fails; the next one passes) leaves a directory that cannot be
    removed where the commit removes the patch's VERSION. The restore cannot remove it either, so the
    rollback ends with 73 (the rest of the images restored). last_round: run in that first round too."""
    fail_boot_verification(unit, 1, last_round="mkdir -p /tmp/bootmnt/VERSION/keep; " + last_round)


def fail_boot_verification(unit, rounds, last_round=":"):
    """The unit's checksum tool misreports the installed kernel (the live one or the one prepared for the
    commit) in the next `rounds` verifications of the boot image partition (each round checks the kernel
    first); everything else is untouched.
    last_round: a shell command run in the last of those rounds."""
    unit.sh("cp /usr/bin/cksum /usr/bin/cksum.real")
    unit.write_file("/run/testbed/bad_rounds", "%d\n" % rounds)
    unit.write_file("/usr/bin/cksum", """#!/bin/sh
if [ "$3" = /tmp/bootmnt/zImage ] || [ "$3" = /tmp/bootmnt/.zImage.new ]; then
  n=$(cat /run/testbed/bad_rounds)
  if [ "$n" -gt 0 ]; then
    echo $((n - 1)) > /run/testbed/bad_rounds
    [ "$n" -eq 1 ] && { %s; }
    echo "1 1 $3"
    exit 0
  fi
fi
exec /usr/bin/cksum.real "$@"
""" % last_round, 0o755)


def boot_partition_verifies(unit):
    """Mounts the boot image partition read-only in the unit and verifies it with the patch tool."""
    r = unit.sh("mkdir -p /tmp/inspect && mount -o ro /dev/plimboot2 /tmp/inspect && "
                "%s verify /tmp/inspect --record-only; rc=$?; umount /tmp/inspect; exit $rc" % MKPATCH)
    return r.returncode == 0


def record_lines_for(record, names):
    """The record's lines that mention each name (case ignored), in the order of names."""
    lines = record.splitlines(keepends=True)
    return "".join(line for name in names for line in lines if name.lower() in line.lower())
