"""The unit's /dev/log: a Unix datagram socket whose messages are collected as (priority, text)."""

import collections
import os
import re
import select
import socket
import threading

SyslogMessage = collections.namedtuple("SyslogMessage", "priority text")
SyslogMessage.__doc__ = """One syslog message: priority is the severity (LOG_ERR 3, LOG_INFO 6, ...),
text the message after the syslog header (tag and time removed), exactly as sent."""

_PRI = re.compile(rb"<(\d{1,3})>")
# RFC 3164 as glibc's syslog(3) and logger send it: "Mmm dd hh:mm:ss TAG[PID]: TEXT".
_BSD = re.compile(rb"(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?(?:[^\s:\[\]]+(?:\[\d+\])?: )?(.*)",
                  re.S)


def parse(datagram):
    """SyslogMessage of one datagram (RFC 3164 or RFC 5424)."""
    match = _PRI.match(datagram)
    if not match:
        return SyslogMessage(None, datagram.decode(errors="replace"))
    priority = int(match.group(1)) & 7
    rest = datagram[match.end():]
    if rest.startswith(b"1 "):
        # RFC 5424: VERSION TIMESTAMP HOST APP PROCID MSGID STRUCTURED-DATA [TEXT]
        fields = rest.split(b" ", 6)
        if len(fields) == 7:
            tail = fields[6]
            if tail.startswith(b"-"):
                text = tail[2:]
            else:
                end = tail.find(b"] ")
                text = tail[end + 2:] if end >= 0 else b""
            return SyslogMessage(priority, text.decode(errors="replace"))
    text = _BSD.match(rest).group(1)
    return SyslogMessage(priority, text.decode(errors="replace"))


class SyslogCapture:
    """Binds path and collects every datagram in a background thread, so that a program that logs
    a lot never blocks on a full socket queue."""

    def __init__(self, path):
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        self._sock.bind(path)
        os.chmod(path, 0o666)
        self._sock.setblocking(False)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self._lock = threading.Lock()
        self._messages = []
        self._wake_r, self._wake_w = os.pipe2(os.O_CLOEXEC)
        self._stopped = False
        self._thread = threading.Thread(target=self._loop, name="syslog-capture", daemon=True)
        self._thread.start()

    def _drain(self):
        with self._lock:
            while True:
                try:
                    datagram = self._sock.recv(65536)
                except BlockingIOError:
                    return
                self._messages.append(parse(datagram))

    def _loop(self):
        while not self._stopped:
            ready, _, _ = select.select([self._sock, self._wake_r], [], [], 1.0)
            if self._sock in ready:
                self._drain()

    def messages(self):
        """Every message so far, in arrival order."""
        self._drain()
        with self._lock:
            return list(self._messages)

    def clear(self):
        self._drain()
        with self._lock:
            self._messages.clear()

    def close(self):
        if self._stopped:
            return
        self._stopped = True
        os.write(self._wake_w, b"x")
        self._thread.join(timeout=5)
        self._sock.close()
        os.close(self._wake_r)
        os.close(self._wake_w)
