"""Peak memory of a program under test and of the processes it starts, measured from outside it.

Two sources, used together by ProcessTreeMemory:

  exit records  the kernel's per-task statistics (taskstats over generic netlink): when any task on the
                machine exits, the kernel sends the high-water mark of its resident set (the VmHWM that
                /proc/PID/status shows, to within the kernel's per-CPU counting) as it was at the exit.
                Nothing between samples is missed, and it sees processes too short-lived for any
                sampling. Needs root and a kernel with task statistics (CONFIG_TASK_XACCT).
  samples       a thread that reads /proc every few milliseconds: the processes of the tree (the root and
                its descendants, through /proc/PID/task/TID/children), the sum of their VmRSS at each sample
                (the whole tree's resident memory at one moment; pages shared between processes, the C
                library's for one, count once per process), and the root's VmHWM as last seen.

The peak of the whole tree is the largest sampled sum: a sum reached between two samples for less than the
interval can be missed. A single process's peak misses nothing when exit records are available.
"""

import os
import socket
import struct
import threading
import time

NETLINK_GENERIC = 16
GENL_ID_CTRL = 0x10
CTRL_CMD_GETFAMILY = 3
CTRL_ATTR_FAMILY_ID = 1
CTRL_ATTR_FAMILY_NAME = 2
NLM_F_REQUEST = 1
NLMSG_ERROR = 2
TASKSTATS_CMD_GET = 1
TASKSTATS_CMD_NEW = 2
TASKSTATS_CMD_ATTR_REGISTER_CPUMASK = 3
TASKSTATS_TYPE_PID = 1
TASKSTATS_TYPE_STATS = 3
TASKSTATS_TYPE_AGGR_PID = 4
NLMSG = struct.Struct("=IHHII")
GENL = struct.Struct("=BBH")
NLA = struct.Struct("=HH")
# struct taskstats (linux/taskstats.h): fields only ever appended, so these offsets hold for every version.
TS_VERSION = struct.Struct("=H")
TS_COMM = (80, 32)
TS_IDS = struct.Struct("=IIII")        # ac_uid, ac_gid, ac_pid, ac_ppid at 120
TS_IDS_AT = 120
TS_HIWATER = struct.Struct("=QQ")      # hiwater_rss, hiwater_vm (KiB) at 200
TS_HIWATER_AT = 200


def _align(n):
    return (n + 3) & ~3


def _attr(kind, payload):
    return NLA.pack(NLA.size + len(payload), kind) + payload + b"\0" * (_align(len(payload)) - len(payload))


def _attrs(data):
    out, offset = {}, 0
    while offset + NLA.size <= len(data):
        length, kind = NLA.unpack_from(data, offset)
        if length < NLA.size:
            break
        out.setdefault(kind & 0x3FFF, []).append(data[offset + NLA.size:offset + length])
        offset += _align(length)
    return out


class ExitRecords:
    """Listens for the kernel's exit statistics of every task on the machine while open.
    records(): [{"pid", "ppid", "comm", "hwm_kib", "vm_kib"}] in order of the exits (pids as this
    machine's root namespace sees them; a thread's record carries its thread id)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_GENERIC)
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
            self.sock.bind((0, 0))
            self.family = self._family_id()
            cpus = "0-%d" % (os.cpu_count() - 1)
            self._send(self.family, TASKSTATS_CMD_GET,
                       _attr(TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, cpus.encode() + b"\0"))
            self._check_ack()
        except BaseException:
            self.sock.close()
            raise
        self._records, self._lost = [], False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._listen, daemon=True)
        self._thread.start()

    def _send(self, family, cmd, payload, seq=1):
        body = GENL.pack(cmd, 1, 0) + payload
        self.sock.send(NLMSG.pack(NLMSG.size + len(body), family, NLM_F_REQUEST | 4, seq, 0) + body)  # 4: ACK

    def _check_ack(self):
        data = self.sock.recv(65536)
        length, kind, _, _, _ = NLMSG.unpack_from(data)
        if kind == NLMSG_ERROR:
            (err,) = struct.unpack_from("=i", data, NLMSG.size)
            if err:
                raise OSError(-err, os.strerror(-err))

    def _family_id(self):
        self._send(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, _attr(CTRL_ATTR_FAMILY_NAME, b"TASKSTATS\0"))
        data = self.sock.recv(65536)
        length, kind, _, _, _ = NLMSG.unpack_from(data)
        if kind == NLMSG_ERROR:
            (err,) = struct.unpack_from("=i", data, NLMSG.size)
            raise OSError(-err, "no task statistics in this kernel: %s" % os.strerror(-err))
        attrs = _attrs(data[NLMSG.size + GENL.size:length])
        self._check_ack()
        return struct.unpack("=H", attrs[CTRL_ATTR_FAMILY_ID][0][:2])[0]

    def _listen(self):
        self.sock.settimeout(0.2)
        while not self._stop.is_set():
            try:
                data = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:           # ENOBUFS: records were dropped; the sampler still covers the tree
                self._lost = True
                continue
            offset = 0
            while offset + NLMSG.size <= len(data):
                length, kind, _, _, _ = NLMSG.unpack_from(data, offset)
                if length < NLMSG.size:
                    break
                if kind == self.family:
                    self._parse(data[offset + NLMSG.size + GENL.size:offset + length])
                offset += _align(length)

    def _parse(self, payload):
        for aggr in _attrs(payload).get(TASKSTATS_TYPE_AGGR_PID, []):
            stats = _attrs(aggr).get(TASKSTATS_TYPE_STATS)
            if not stats or len(stats[0]) < TS_HIWATER_AT + TS_HIWATER.size:
                continue
            s = stats[0]
            _, _, pid, ppid = TS_IDS.unpack_from(s, TS_IDS_AT)
            hwm, vm = TS_HIWATER.unpack_from(s, TS_HIWATER_AT)
            comm = s[TS_COMM[0]:TS_COMM[0] + TS_COMM[1]].split(b"\0", 1)[0].decode(errors="replace")
            self._records.append({"pid": pid, "ppid": ppid, "comm": comm, "hwm_kib": hwm, "vm_kib": vm})

    def records(self):
        return list(self._records)

    @property
    def lost(self):
        return self._lost

    def close(self):
        self._stop.set()
        self._thread.join()
        self.sock.close()


STATUS_FIELDS = (b"VmRSS:", b"VmHWM:", b"RssAnon:", b"RssFile:", b"RssShmem:")


def _status(pid):
    """{field: KiB} of VmRSS, VmHWM and the parts of VmRSS (RssAnon: heap and stacks, RssFile: the
    program and its libraries, RssShmem) of a process, or None once it is gone (or a zombie)."""
    try:
        with open("/proc/%d/status" % pid, "rb") as f:
            text = f.read()
    except OSError:
        return None
    out = {}
    for line in text.split(b"\n"):
        if line.startswith(STATUS_FIELDS):
            name, value = line.split(b":", 1)
            out[name.decode()] = int(value.split()[0])
    return out or None


def children(pid):
    found = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid), "rb") as f:
                found.extend(int(x) for x in f.read().split())
        except OSError:
            pass
    return found


class ProcessTreeMemory:
    """Peak memory of one process (the root: the child of a launcher process, such as the one that enters
    the unit's namespaces, which execs the program under test) and of everything it starts. Make it just
    before starting the launcher, tell it the launcher's pid, call stop() once the program has ended:

        mem = ProcessTreeMemory(interval=0.01)
        launcher = subprocess.Popen(...)
        mem.set_launcher(launcher.pid)
        ...wait for it...
        mem.stop()
        mem.result() -> {"own_kib", "own_source", "own_sampled_hwm_kib", "tree_sum_kib", "largest_kib",
                         "largest_comm", "processes", "samples", ...}
    """

    def __init__(self, interval=0.01, exit_records=True):
        self.launcher = None
        self.interval = interval
        self.exits, self.exit_error = None, None
        if exit_records:
            try:
                self.exits = ExitRecords()
            except OSError as exc:
                self.exit_error = str(exc)
        self.root = None
        self.seen = {}            # pid -> (parent pid, largest VmRSS seen)
        self.root_hwm = None
        self.root_parts = {}      # largest RssAnon, RssFile, RssShmem of the root seen
        self.tree_peak = 0
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def set_launcher(self, pid):
        self.launcher = pid

    def _sample(self):
        while not self._stop.is_set():
            if self.root is None and self.launcher is not None:
                found = children(self.launcher)
                self.root = found[0] if found else None
            if self.root is not None:
                self._one_sample()
            self._stop.wait(self.interval)

    def _one_sample(self):
        total, todo, done = 0, [(self.root, None)], set()
        while todo:
            pid, parent = todo.pop()
            if pid in done:
                continue
            done.add(pid)
            st = _status(pid)
            if st is None:
                continue
            rss = st.get("VmRSS", 0)
            total += rss
            old = self.seen.get(pid, (parent, 0))
            self.seen[pid] = (old[0] if old[0] is not None else parent, max(old[1], rss))
            if pid == self.root and "VmHWM" in st:
                self.root_hwm = st["VmHWM"]
                for part in ("RssAnon", "RssFile", "RssShmem"):
                    self.root_parts[part] = max(self.root_parts.get(part, 0), st.get(part, 0))
            todo.extend((child, pid) for child in children(pid))
        self.samples += 1
        self.tree_peak = max(self.tree_peak, total)

    def stop(self):
        if not self._stop.is_set():
            self._stop.set()
            self._thread.join()
            if self.exits is not None:
                time.sleep(0.05)  # the last exit records are sent as the tasks exit; let them arrive
                self.exits.close()

    def result(self):
        records = self.exits.records() if self.exits is not None else []
        if self.root is None:  # ended before the first sample found it
            self.root = next((r["pid"] for r in records if r["ppid"] == self.launcher), None)
        tree = set(self.seen) | ({self.root} if self.root is not None else set())
        grew = True
        while grew:  # processes that came and went between samples: through the parent in their records
            grew = False
            for r in records:
                if r["ppid"] in tree and r["pid"] not in tree:
                    tree.add(r["pid"])
                    grew = True
        # The launcher's only child is the root: tasks whose parent is the launcher are the root and its
        # threads (a thread's record carries its own id and its process's parent).
        mine = [r for r in records if r["pid"] in tree or (self.launcher is not None and r["ppid"] == self.launcher)]
        own = [r["hwm_kib"] for r in mine if r["pid"] == self.root or r["ppid"] == self.launcher]
        out = {"root_pid": self.root, "samples": self.samples, "interval": self.interval,
               "tree_sum_kib": self.tree_peak or None, "own_sampled_hwm_kib": self.root_hwm,
               "own_sampled_parts_kib": dict(self.root_parts),
               "exit_records": self.exits is not None, "exit_records_error": self.exit_error,
               "exit_records_lost": bool(self.exits is not None and self.exits.lost)}
        if own:
            out["own_kib"], out["own_source"] = max(own), "exit record"
        else:
            out["own_kib"], out["own_source"] = self.root_hwm, "sampled VmHWM"
        # Largest single process: exit records where there are any, else the sampled VmRSS.
        peaks = {}
        for r in mine:
            if r["hwm_kib"] > peaks.get(r["pid"], (0, ""))[0]:
                peaks[r["pid"]] = (r["hwm_kib"], r["comm"])
        for pid, (_, rss) in self.seen.items():
            if pid not in peaks and rss:
                peaks[pid] = (rss, "?")
        if peaks:
            pid, (kib, comm) = max(peaks.items(), key=lambda kv: kv[1][0])
            out["largest_kib"], out["largest_comm"] = kib, comm
        else:
            out["largest_kib"], out["largest_comm"] = None, None
        # By program: the largest peak of each command name, and how many processes ran it.
        by_comm = {}
        for r in mine:
            count, kib = by_comm.get(r["comm"], (0, 0))
            by_comm[r["comm"]] = (count + 1, max(kib, r["hwm_kib"]))
        out["by_command"] = {name: {"task_exits": c, "peak_kib": k} for name, (c, k) in sorted(by_comm.items())}
        out["processes"] = len(tree)
        return out
