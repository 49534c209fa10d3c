"""The boot files of a crash state as the boot loader and as the next run would read them.

The boot loader reads the partition raw: debugfs in catastrophic mode (no bitmaps, no journal
replay, no fsck, no mount) stands in for it. The next run mounts the partition after the boot's
`fsck -p`; here that is `e2fsck -p` on a copy, then the same raw read. Where `fsck -p` stops and asks
for a manual check (an ext2 partition cut between an unlink's directory entry and its inode's release
leaves an unattached inode), the manual check is `e2fsck -fy`, and the files are read after it.
"""

import hashlib
import os
import shutil
import subprocess
import tempfile

BOOT_FILES = ("zImage", "rd.gz", "grub_cksum.plim", "checksum.plim")
OLD, NEW, MISSING, EMPTY, TORN = "old", "new", "missing", "empty", "torn"
BAD = (MISSING, EMPTY, TORN)


def classify(data, old, new):
    if data is None:
        return MISSING
    if data == new:
        return NEW
    if data == old:
        return OLD
    return EMPTY if not data else TORN


class Reader:
    """Reads boot files from images in a scratch directory; results are cached by image content, as
    many crash states leave the same image. Use as a context manager."""

    def __init__(self, old, new, names=BOOT_FILES):
        self.old, self.new, self.names = old, new, names
        self.scratch = tempfile.mkdtemp(prefix="powercut-")
        self.cache = {}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def views(self, image):
        """({name: class} as the boot loader reads it, {name: class} after fsck -p (and -fy where -p
        stopped), the status of fsck -p)."""
        key = hashlib.sha256(image).digest()
        if key not in self.cache:
            path = os.path.join(self.scratch, "state.img")
            with open(path, "wb") as f:
                f.write(image)
            raw = self._classes(path)
            fsck = subprocess.run(["e2fsck", "-p", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if fsck.returncode >= 4:
                subprocess.run(["e2fsck", "-fy", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.cache[key] = (raw, self._classes(path), fsck.returncode)
        return self.cache[key]

    def _classes(self, path):
        files = self.read_files(path)
        return {n: classify(files.get(n), self.old.get(n), self.new.get(n)) for n in self.names}

    def read_files(self, path):
        """{name: bytes} of the boot files debugfs finds in the image's root directory."""
        out = os.path.join(self.scratch, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        commands = "".join("dump /%s %s/%s\n" % (n, out, n) for n in self.names)
        subprocess.run(["debugfs", "-c", "-f", "-", path], input=commands.encode(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        files = {}
        for name in os.listdir(out):
            with open(os.path.join(out, name), "rb") as f:
                files[name] = f.read()
        return files
