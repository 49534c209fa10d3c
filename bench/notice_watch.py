"""Watches one file of a directory with inotify and prints when its writer closes it and when the
next process opens it:

    notice_watch.py DIR NAME [FOLDER]

The file is NAME, or its writer's hidden temporary ".NAME.<suffix>"; with FOLDER, it is looked for in the
folder of that name that appears in DIR during the run (the updater's staging folder) as well as in DIR.
Prints "ready" once the watch is set, then "open NS" and "close_write NS" lines (CLOCK_MONOTONIC
nanoseconds at which the event was read): the writer's open, its close, and the next open. Exits after
the first open that follows a close-write, or when its standard input closes. It asks for a real-time priority so that it wakes as soon as an
event arrives even on a busy machine; the events themselves carry no time.
"""

import ctypes
import os
import select
import struct
import sys
import time

IN_OPEN = 0x00000020
IN_CLOSE_WRITE = 0x00000008
IN_CREATE = 0x00000100
IN_ISDIR = 0x40000000
IN_CLOEXEC = 0o2000000
EVENT = struct.Struct("iIII")


def main():
    directory, name = sys.argv[1], sys.argv[2].encode()
    folder = sys.argv[3].encode() if len(sys.argv) > 3 else None
    temporary = b"." + name + b"."
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except (OSError, AttributeError):
        pass
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(IN_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, directory.encode(), IN_OPEN | IN_CLOSE_WRITE | IN_CREATE) < 0:
        sys.exit("inotify: %s" % os.strerror(ctypes.get_errno()))
    print("ready", flush=True)
    closed = False
    while True:
        ready, _, _ = select.select([fd, sys.stdin], [], [])
        now = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        if sys.stdin in ready and not sys.stdin.buffer.read1(1):
            return
        if fd not in ready:
            continue
        data = os.read(fd, 65536)
        offset = 0
        while offset < len(data):
            _, mask, _, length = EVENT.unpack_from(data, offset)
            event_name = data[offset + EVENT.size:offset + EVENT.size + length].rstrip(b"\0")
            offset += EVENT.size + length
            if folder and mask & IN_CREATE and mask & IN_ISDIR and event_name == folder:
                libc.inotify_add_watch(fd, os.path.join(directory.encode(), folder), IN_OPEN | IN_CLOSE_WRITE)
                continue
            if event_name != name and not event_name.startswith(temporary):
                continue
            if mask & IN_CLOSE_WRITE:
                print("close_write %d" % now, flush=True)
                closed = True
            elif mask & IN_OPEN:
                print("open %d" % now, flush=True)
                if closed:
                    return


if __name__ == "__main__":
    main()
