"""The record format of the logging block device (blocklog.py): one record per write or flush, in
the order the device saw them, and marks the test bed adds between them (a moment outside the device,
such as "the staging on the volume is complete"). A record is a header (kind, offset, length) and, for a
write, its data; for a mark, its label.
Needs nothing but the standard library, so the crash-state code and its tests can read logs anywhere."""

import os
import struct

WRITE, FLUSH, MARK = b"W", b"F", b"M"
_HEADER = struct.Struct("<cQI")


class LogWriter:
    """Appends records to a log file; each record reaches the file before the call returns."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND | os.O_CLOEXEC, 0o600)

    def write(self, offset, data):
        os.write(self.fd, _HEADER.pack(WRITE, offset, len(data)) + bytes(data))

    def flush(self):
        os.write(self.fd, _HEADER.pack(FLUSH, 0, 0))

    def mark(self, label):
        data = label.encode()
        os.write(self.fd, _HEADER.pack(MARK, 0, len(data)) + data)

    def close(self):
        os.close(self.fd)


def read_log(data):
    """The operations of a log's bytes: [("write", offset, data), ("flush",) or ("mark", label)]. A
    record cut short (the device was killed while appending it) ends the log."""
    ops, pos = [], 0
    while pos + _HEADER.size <= len(data):
        kind, offset, length = _HEADER.unpack_from(data, pos)
        pos += _HEADER.size
        if kind == FLUSH:
            ops.append(("flush",))
        elif kind in (WRITE, MARK):
            if pos + length > len(data):
                break
            payload = data[pos:pos + length]
            ops.append(("write", offset, payload) if kind == WRITE else ("mark", payload.decode()))
            pos += length
        else:
            raise ValueError("not a block log: unknown record kind %r at byte %d" % (kind, pos - _HEADER.size))
    return ops
