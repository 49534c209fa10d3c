"""A realistic patch directory for update scenarios: boot images, a root-file-system archive, package
archives, VERSION and a checksum record made by the patch tool with the unit's checksum tool."""

import io
import lzma
import tarfile

from appliance import DEFAULT_PATCH_VERSION, DEFAULT_PLIMINFO, build_path

PATCH_DIR = "/volume1/upd@te"
UPDATER = PATCH_DIR + "/updater"
BOOT_IMAGES = ("zImage", "rd.gz", "grub_cksum.plim")
PATCH_VERSION = dict(DEFAULT_PATCH_VERSION, unique=DEFAULT_PLIMINFO["unique"])


def xz_tar(members):
    """An xz-compressed tar holding {name: bytes}."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return lzma.compress(raw.getvalue())


def patch_files(rootfs_kib=64, vendor=False, extra=None):
    """{path: data} of a patch's payload (VERSION and the program come from the test bed)."""
    files = {
        "zImage": b"new kernel " * 512,
        "rd.gz": b"new ramdisk " * 1024,
        "grub_cksum.plim": b"grub checksums of the new release\n",
        "hda1.tgz": xz_tar({"etc/release": b"new release\n", "bin/blob": b"\x5a" * (rootfs_kib * 1024)}),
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
    argv = [build_path("bin", "mkpatch"), "checksum", directory] + (["--summary"] if summary else [])
    r = unit.run(argv)
    assert r.returncode == 0, r.stderr
    return unit.read_text(directory + "/checksum.plim")


def patch_scenario(files=None, version=None):
    """The scenario's patch entry: the realistic payload and a VERSION for this unit's model."""
    return {"files": patch_files() if files is None else files,
            "version": PATCH_VERSION if version is None else version}


def make_updatable_unit(make_appliance, files=None, version=None, **scenario):
    """A unit with old boot images and a sealed, realistic patch in /volume1/upd@te."""
    scenario.setdefault("boot2", {"files": old_boot_files()})
    unit = make_appliance(patch=patch_scenario(files, version), **scenario)
    seal(unit)
    return unit


def verify(unit, directory):
    """The patch tool's verdict on a directory of the unit (exit status, report)."""
    r = unit.run([build_path("bin", "mkpatch"), "verify", directory])
    return r.returncode, r.stdout + r.stderr
