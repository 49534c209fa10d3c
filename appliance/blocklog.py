"""The logging block device: a FUSE file system with one file, "disk", over an image file. Every write
that reaches it (offset, data) and every fsync is appended to a log, in the order they arrive; a
loop device bound to the file turns the block layer's writes and flushes into those calls.

    python3 blocklog.py IMAGE MOUNTPOINT LOG

copies IMAGE to LOG.base (the state the log starts from), mounts, prints "ready" and serves until
unmounted or killed. Read the log with blocklog_records.read_log().

A test may also have it watch files outside the device (Appliance.watch_block_log()): while LOG.watch
exists, each open, write or flush that arrives first checks whether the files it names are complete,
and the first time they are, a mark with the watch's label goes into the log ahead of that request.
Every request logged before the mark reached the device while the files were not yet complete. An open
of the device by the test bed once the run is over puts the mark at the end when nothing followed.
"""

import errno
import hashlib
import json
import os
import shutil
import stat
import sys

import llfuse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blocklog_records import LogWriter  # noqa: E402

DISK_NAME = b"disk"
DISK_INODE = llfuse.ROOT_INODE + 1


class BlockLog(llfuse.Operations):
    def __init__(self, image, log):
        super().__init__()
        self.image = os.open(image, os.O_RDWR)
        self.size = os.fstat(self.image).st_size
        self.log = LogWriter(log)
        self.watch_path, self.watch_marked = log + ".watch", False

    def _attr(self, inode):
        attr = llfuse.EntryAttributes()
        attr.st_ino = inode
        if inode == llfuse.ROOT_INODE:
            attr.st_mode, attr.st_nlink = stat.S_IFDIR | 0o755, 2
        else:
            attr.st_mode, attr.st_nlink, attr.st_size = stat.S_IFREG | 0o600, 1, self.size
        attr.st_blksize = 4096
        attr.st_blocks = (attr.st_size + 511) // 512
        # The kernel may cache the attributes: the size never changes.
        attr.attr_timeout = attr.entry_timeout = 3600
        return attr

    def getattr(self, inode, ctx=None):
        if inode not in (llfuse.ROOT_INODE, DISK_INODE):
            raise llfuse.FUSEError(errno.ENOENT)
        return self._attr(inode)

    def lookup(self, parent, name, ctx=None):
        if parent != llfuse.ROOT_INODE or name != DISK_NAME:
            raise llfuse.FUSEError(errno.ENOENT)
        return self._attr(DISK_INODE)

    def opendir(self, inode, ctx):
        return inode

    def readdir(self, fh, off):
        if off == 0:
            yield DISK_NAME, self._attr(DISK_INODE), 1

    def open(self, inode, flags, ctx):
        if inode != DISK_INODE:
            raise llfuse.FUSEError(errno.EISDIR)
        self._watch()
        return inode

    def read(self, fh, off, size):
        return os.pread(self.image, size, off)

    def write(self, fh, off, buf):
        if off + len(buf) > self.size:
            raise llfuse.FUSEError(errno.ENOSPC)
        self._watch()
        os.pwrite(self.image, buf, off)
        self.log.write(off, buf)
        return len(buf)

    def fsync(self, fh, datasync):
        self._watch()
        self.log.flush()

    def _watch(self):
        if self.watch_marked:
            return
        try:
            with open(self.watch_path) as f:
                watch = json.load(f)
        except FileNotFoundError:
            return
        if watch_complete(watch):
            self.log.mark(watch["label"])
            self.watch_marked = True

    def setattr(self, inode, attr, fields, fh, ctx):
        if fields.update_size and attr.st_size != self.size:
            raise llfuse.FUSEError(errno.EPERM)
        return self._attr(inode)


def watch_complete(watch):
    """Whether every file of a watch ({"label", "files": {path: sha256 hex}, "records": {path: [name,
    size]}}) holds its content, and every record file a line naming its archive with that size."""
    for path, digest in watch["files"].items():
        try:
            with open(path, "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() != digest:
                    return False
        except OSError:
            return False
    for path, (name, size) in watch["records"].items():
        try:
            with open(path) as f:
                lines = [line.split() for line in f]
        except (OSError, UnicodeDecodeError):
            return False
        if not any(name in fields and str(size) in fields for fields in lines):
            return False
    return True


def main(argv):
    if len(argv) != 4:
        sys.exit("usage: blocklog.py IMAGE MOUNTPOINT LOG")
    image, mountpoint, log = argv[1:]
    shutil.copyfile(image, log + ".base")
    ops = BlockLog(image, log)
    llfuse.init(ops, mountpoint, ["fsname=blocklog", "subtype=blocklog"])
    print("ready", flush=True)
    try:
        llfuse.main(workers=1)
    finally:
        llfuse.close(unmount=True)


if __name__ == "__main__":
    main(sys.argv)
