"""The record format of the logging block device (blocklog.py): one record per write or flush, in
the order the device saw them. A record is a header (kind, offset, length) and, for a write, its data.
Needs nothing but the standard library, so the crash-state code and its tests can read logs anywhere."""

import os
import struct

WRITE, FLUSH = b"W", b"F"
_HEADER = struct.Struct("<cQI")


class LogWriter:
    """Appends records to a log file; each record reaches the file before the call returns."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND | os.O_CLOEXEC, 0o600)

    def write(self, offset, data):
        os.write(self.fd, _HEADER.pack(WRITE, offset, len(data)) + bytes(data))

    def flush(self):
        os.write(self.fd, _HEADER.pack(FLUSH, 0, 0))

    def close(self):
        os.close(self.fd)


def read_log(data):
    """The operations of a log's bytes: [("write", offset, data) or ("flush",)]. A record cut short
    (the device was killed while appending it) ends the log."""
    ops, pos = [], 0
    while pos + _HEADER.size <= len(data):
        kind, offset, length = _HEADER.unpack_from(data, pos)
        pos += _HEADER.size
        if kind == FLUSH:
            ops.append(("flush",))
        elif kind == WRITE:
            if pos + length > len(data):
                break
            ops.append(("write", offset, data[pos:pos + length]))
            pos += length
        else:
            raise ValueError("not a block log: unknown record kind %r at byte %d" % (kind, pos - _HEADER.size))
    return ops
