"""Thin wrappers over the Linux calls the test bed needs and Python lacks: openat2 with the lookup
kept inside a root directory, and loop devices set up to detach themselves."""

import ctypes
import errno
import fcntl
import os
import struct

_libc = ctypes.CDLL(None, use_errno=True)
_libc.syscall.restype = ctypes.c_long

_SYS_OPENAT2 = 437
RESOLVE_NO_MAGICLINKS = 0x02
RESOLVE_IN_ROOT = 0x10


class _OpenHow(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64), ("resolve", ctypes.c_uint64)]


def openat2(dirfd, path, flags, mode=0, resolve=RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS):
    """Opens path below dirfd as if dirfd were the root: absolute paths, ".." and symbolic links
    (absolute ones too) never leave it. Returns a descriptor; raises OSError."""
    how = _OpenHow(flags | os.O_CLOEXEC, mode, resolve)
    fd = _libc.syscall(ctypes.c_long(_SYS_OPENAT2), ctypes.c_int(dirfd),
                       ctypes.c_char_p(os.fsencode(path)), ctypes.byref(how),
                       ctypes.c_size_t(ctypes.sizeof(how)))
    if fd < 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), path)
    return fd


# Loop devices (linux/loop.h).
_LOOP_CONFIGURE = 0x4C0A
_LOOP_CTL_GET_FREE = 0x4C82
LO_FLAGS_AUTOCLEAR = 4
LO_FLAGS_DIRECT_IO = 16
# struct loop_config: fd, block_size, struct loop_info64 (232 bytes), 8 reserved u64.
_LOOP_INFO64 = struct.Struct("=QQQQQIIII64s64s32sQQ")
_LOOP_CONFIG_HEAD = struct.Struct("=II")


def _loop_config(backing_fd, flags, name, offset, sizelimit):
    info = _LOOP_INFO64.pack(0, 0, 0, offset, sizelimit, 0, 0, 0, flags, os.fsencode(name)[:63],
                             b"", b"", 0, 0)
    return _LOOP_CONFIG_HEAD.pack(backing_fd, 0) + info + bytes(64)


def loop_attach(image, offset=0, sizelimit=0, direct_io=False, attempts=20):
    """Binds a free loop device to image (from byte offset, sizelimit bytes long, 0: to the end),
    with autoclear: the device detaches itself as soon as nobody holds it open or mounted; with
    direct_io, the device reads and writes the image bypassing the page cache.
    Returns (device path, open descriptor); the caller keeps the descriptor open for as long as
    the device must stay."""
    flags = LO_FLAGS_AUTOCLEAR | (LO_FLAGS_DIRECT_IO if direct_io else 0)
    backing = os.open(image, os.O_RDWR | os.O_CLOEXEC)
    try:
        ctl = os.open("/dev/loop-control", os.O_RDWR | os.O_CLOEXEC)
        try:
            for _ in range(attempts):
                number = fcntl.ioctl(ctl, _LOOP_CTL_GET_FREE)
                device = "/dev/loop%d" % number
                fd = os.open(device, os.O_RDWR | os.O_CLOEXEC)
                try:
                    fcntl.ioctl(fd, _LOOP_CONFIGURE, _loop_config(backing, flags, image, offset, sizelimit))
                    return device, fd
                except OSError as exc:
                    os.close(fd)
                    if exc.errno != errno.EBUSY:  # another test bed took it first
                        raise
            raise OSError(errno.EBUSY, "no free loop device", image)
        finally:
            os.close(ctl)
    finally:
        os.close(backing)


def block_numbers(device):
    """(major, minor) of a block device node."""
    st = os.stat(device)
    return os.major(st.st_rdev), os.minor(st.st_rdev)


def loop_backing_file(device):
    """The backing file sysfs reports for a loop device, or None when it is detached."""
    try:
        with open("/sys/block/%s/loop/backing_file" % os.path.basename(device)) as f:
            return f.read().strip()
    except OSError:
        return None
