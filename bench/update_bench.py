"""Update benchmark: a full update of a realistic patch in the simulated appliance, timed against the
plain tools doing the work that cannot be avoided, against a peer (SWUpdate) installing the same payload,
with the peak memory of each and the time the update flow takes to notice the end of its decompression
child.

Run as root after scripts/build (bench/run_update_bench does both checks and installs strace, swupdate
and zstd):

    sudo bench/run_update_bench [--repeats 5] [--tar-mib 64 256 1024 | --archive-mib 256] [--trace-runs 3]
                                [--no-peer] [--pause-check] [--profile]

A series is one archive size; --tar-mib with several sizes runs one series per size and then shows how
each cost grows with the size of the tar. What a series measures, per repeat, each time in a fresh unit
with the same sealed patch and the same peer image:
  updater     /volume1/upd@te/updater with the test bed's sleep shortcut (the fixed pause before each
              verification remount returns at once; nothing else in a clean update sleeps), the volume
              having room to decompress, so hda1.tgz is decompressed (xz -T0) to PlimUpgrade.tar
  xz tools    in one shell of the same unit: xz -cd of hda1.tgz to /volume1/PlimUpgrade.tar (one
              thread), cp of the boot images to the mounted boot partition, each output flushed (sync),
              cksum -o 3 of the files the updater checksums (the installed boot images and PlimUpgrade.tar)
  swupdate    swupdate -i of a signed .swu holding the same tar compressed with zstd and the three boot
              images (see swupdate_peer.py), with the same sleep shortcut
  zstd tools  the xz tools' steps with zstd -dc of the same zstd file in place of xz -cd
  updater zstd  the updater again, in a unit of its own whose patch carries that zstd file as hda1.tgz
The four runs of a repeat go in the order xz tools, updater, swupdate, zstd tools, reversed in every
other repeat, so each program and its own plain tools run next to each other and each goes first half
of the time; the updater's zstd run comes last, in its own unit. Each program is compared with its own plain tools: the ratio of wall times and the added
time (program minus plain tools). The decompression alone varies by 10-20 % from run to run on a shared
machine, so the time each run spends outside it is compared too: for the updater and swupdate from
inotify times of PlimUpgrade.tar (opened by the writer, closed by it), for the plain tools from the
shell's time stamps.

Peak memory of each run (process_memory.py): the program's own peak resident set (the kernel's
high-water mark at its exit, from the kernel's exit statistics), the largest single process it started,
and the whole process tree's (the largest sum of the resident sets of the program and its descendants,
sampled every 10 ms).

Notice of the decompression child's end, measured from outside the program:
  inotify   during each timed run, a watcher woken at real-time priority notes when xz closes
            PlimUpgrade.tar and when the next process (the checksum tool the flow starts next) opens it;
            the gap bounds the notice time from above (it also holds the two exits and a fork+exec)
  strace    --trace-runs extra runs under strace -f -ttt (system calls filtered by seccomp): the exit of
            the decompression child against the moment the flow's wait returns it; these runs also show
            where the wall time went: every command the flow ran, from its fork to its exit

Results (results.json, the traces, perf reports with --profile) go to <build>/bench-results/<time>/; the
generated archives and the peer's image are cached in <build>/bench-cache/.
"""

import argparse
import datetime
import hashlib
import json
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, ROOT]

import process_memory  # noqa: E402
import swupdate_peer  # noqa: E402

BOOT_IMAGE_BYTES = {"zImage": 4 << 20, "rd.gz": 8 << 20}
BOOT_NAMES = ("zImage", "rd.gz", "grub_cksum.plim")
PACKAGES = 3
PACKAGE_BYTES = 2 << 20
TARGET = "/volume1/PlimUpgrade.tar"
TOOLS_MOUNT = "/tmp/benchmnt"
PEER_DIR = "/volume1/bench"           # the peer's image, its certificate and the zstd tar, in the unit
PEER_SWU = PEER_DIR + "/update.swu"
PEER_CERT = PEER_DIR + "/swupdate-cert.pem"
PEER_ZST = PEER_DIR + "/" + swupdate_peer.SWU_TAR
RUN_TIMEOUT = 1800
PROGRAMS = ("tools_xz", "updater", "swupdate", "tools_zstd", "updater_zstd")
LABEL = {"updater": "updater", "tools_xz": "xz tools", "swupdate": "swupdate", "tools_zstd": "zstd tools",
         "updater_zstd": "updater zstd"}
MIB = 1024.0  # KiB per MiB


def log(text):
    print(text, flush=True)


# ----------------------------------------------------------------------------------------------
# The patch and the unit
# ----------------------------------------------------------------------------------------------
def boot_images(seed, tag):
    """Kernel and ramdisk are compressed images: random data of realistic size."""
    import random
    rnd = random.Random("%d-%s" % (seed, tag))
    files = {name: rnd.randbytes(size) for name, size in BOOT_IMAGE_BYTES.items()}
    files["grub_cksum.plim"] = b"".join(b"%08x  /boot/grub/stage%d\n" % (rnd.getrandbits(32), i)
                                        for i in range(8))
    return files


def scenario(archive, meta, seed, peer_kib=0):
    from appliance.full_patch import PATCH_VERSION
    import random
    rnd = random.Random("%d-patch" % seed)
    files = dict(boot_images(seed, "new"))
    files["hda1.tgz"] = archive
    for i in range(PACKAGES):
        files["packages/pkg%d.spk" % i] = rnd.randbytes(PACKAGE_BYTES)
    files["indexdb.txz"] = rnd.randbytes(1 << 20)
    files["plimhdpack_img.txz"] = rnd.randbytes(512 << 10)
    sizes = {"extractsize": math.ceil(meta["tar_bytes"] / 1024),
             "packageextractsize": PACKAGES * PACKAGE_BYTES // 1024,
             "indexdbextractsize": 4096, "plimhdpackimgextractsize": 2048}
    version = dict(PATCH_VERSION, **{k: str(v) for k, v in sizes.items()})
    need_kib = sum(sizes.values())
    old = dict(boot_images(seed, "old"), **{"checksum.plim": b"old record\n"})
    return {
        "patch": {"files": files, "version": version},
        # The space check wants the system partition to hold the extracted archive plus 10 MiB.
        "partitions": [{"size_mib": sizes["extractsize"] // 1024 + 48, "type": "83", "fs": "ext4"},
                       {"size_mib": 8, "type": "82"}, {"size_mib": 8, "type": "fd"}],
        "boot2": {"size_kib": 64 << 10, "files": old},
        # Room to decompress (need + the 10 MiB margin) plus the backup of the boot images, and room for
        # the peer's files, copied in once the unit is laid out.
        "volumes": {"/volume1": need_kib + 10240 + (64 << 10) + peer_kib},
    }


def make_unit(spec, peer_files=None):
    """A fresh unit with the sealed patch; peer_files ({unit path: host path}) are copied in after."""
    from appliance import Appliance
    from appliance.full_patch import seal
    unit = Appliance(**spec)
    try:
        seal(unit)
        for target, source in (peer_files or {}).items():
            copy_in(unit, source, target)
    except BaseException:
        unit.close()
        raise
    return unit


def copy_in(unit, source, target):
    unit.fs.makedirs(os.path.dirname(target))
    fd = unit.fs.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        with open(source, "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                view = memoryview(chunk)
                while view:
                    view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def unit_sha256(unit, path):
    """(SHA-256, size) of a file of the unit."""
    h, size = hashlib.sha256(), 0
    fd = unit.fs.open(path)
    try:
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return h.hexdigest(), size
            h.update(chunk)
            size += len(chunk)
    finally:
        os.close(fd)


def check_outputs(unit, meta, seed, who):
    """The tar byte for byte (by its SHA-256) and the new boot images on the boot partition."""
    digest, size = unit_sha256(unit, TARGET)
    if (digest, size) != (meta["tar_sha256"], meta["tar_bytes"]):
        raise RuntimeError("%s: %s is not the archive's tar (%d bytes)" % (who, TARGET, size))
    boot = unit.boot_files(2)
    for name, data in boot_images(seed, "new").items():
        if boot.get(name) != data:
            raise RuntimeError("%s: %s on the boot partition is not the new image" % (who, name))


# ----------------------------------------------------------------------------------------------
# Timed runs
# ----------------------------------------------------------------------------------------------
def timed(unit, argv, interval, preload_nosleep=True, watch=False):
    """Runs argv in the unit; {wall, cpu, returncode, stdout, stderr, memory} and, with watch, the
    inotify times of PlimUpgrade.tar: writing (the writer's open to its close) and gap (that close to
    the next open)."""
    watcher = start_watcher(unit) if watch else None
    memory = process_memory.ProcessTreeMemory(interval=interval)
    run = {}
    try:
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            t0 = time.monotonic()
            proc = subprocess.Popen(unit.command(argv, preload_nosleep=preload_nosleep),
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            memory.set_launcher(proc.pid)
            timer = threading.Timer(RUN_TIMEOUT, unit.kill_all)
            timer.start()
            try:
                _, status, usage = os.wait4(proc.pid, 0)
            finally:
                timer.cancel()
            run["wall"] = time.monotonic() - t0
            proc.returncode = os.waitstatus_to_exitcode(status)
            run["cpu"] = usage.ru_utime + usage.ru_stime
            run["returncode"] = proc.returncode
            for name, f in (("stdout", out), ("stderr", err)):
                f.seek(0)
                run[name] = f.read().decode(errors="replace")
    finally:
        memory.stop()
        if watcher is not None:
            run["writing"], run["gap"] = stop_watcher(watcher)
    run["memory"] = memory.result()
    return run


def tools_script(unit, decompressor="xz"):
    """Mounts the boot partition (untimed) and returns the script of the timed work."""
    unit.sh("rm -f %s && mkdir -p %s && mount /dev/plimboot2 %s" % (TARGET, TOOLS_MOUNT, TOOLS_MOUNT))
    images = " ".join("%s/%s" % (TOOLS_MOUNT, n) for n in BOOT_NAMES)
    decompress = {"xz": "/usr/bin/xz -cd hda1.tgz", "zstd": "/usr/bin/zstd -q -dc %s" % PEER_ZST}[decompressor]
    # What they write is flushed as the updater flushes what it writes: the tar, the images and the boot
    # partition's directory (sync FILE is an fsync; sync -f a syncfs of the file's file system).
    return ("set -e; cd /volume1/upd@te; date +%%s.%%N; %s > %s; sync %s; date +%%s.%%N; "
            "cp -f zImage rd.gz grub_cksum.plim %s/; sync %s; sync -f %s; date +%%s.%%N; "
            "/usr/bin/cksum -o 3 %s %s > /dev/null; date +%%s.%%N"
            % (decompress, TARGET, TARGET, TOOLS_MOUNT, images, TOOLS_MOUNT, images, TARGET))


def run_tools(unit, decompressor, interval):
    """The unavoidable work by plain tools, with xz or zstd: a timed run with steps {decompress, cp,
    cksum} (seconds) and outside (the time outside the decompression)."""
    run = timed(unit, ["/bin/sh", "-c", tools_script(unit, decompressor)], interval)
    if run["returncode"] != 0:
        raise RuntimeError("plain tools (%s) failed: %s" % (decompressor, run["stderr"]))
    stamps = [float(x) for x in run.pop("stdout").split()]
    run["steps"] = dict(zip(("decompress", "cp", "cksum"), (b - a for a, b in zip(stamps, stamps[1:]))))
    run["outside"] = run["wall"] - run["steps"]["decompress"]
    unit.sh("umount %s" % TOOLS_MOUNT)
    return run


def start_watcher(unit):
    watcher = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "notice_watch.py"),
         "/proc/%d/root%s/volume1" % (unit.pid, unit.root), os.path.basename(TARGET), ".PlimUpgrade.staging"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if watcher.stdout.readline().strip() != "ready":
        raise RuntimeError("the inotify watcher did not start")
    return watcher


def stop_watcher(watcher):
    """(seconds from the writer's open to its close-write, seconds from that close to the next open),
    each None when the events were not seen."""
    watcher.stdin.close()
    out = watcher.stdout.read()
    watcher.wait()
    events = [(kind, int(ns) / 1e9) for kind, ns in (line.split() for line in out.splitlines() if line.strip())]
    closes = [t for kind, t in events if kind == "close_write"]
    if not closes:
        return None, None
    opens_before = [t for kind, t in events if kind == "open" and t <= closes[0]]
    opens_after = [t for kind, t in events if kind == "open" and t > closes[0]]
    writing = closes[0] - opens_before[0] if opens_before else None
    gap = opens_after[0] - closes[0] if opens_after else None
    return writing, gap


def check_update(unit, result):
    texts = unit.syslog_texts()
    if result.returncode != 0 or unit.progress() != ("R", 0):
        raise RuntimeError("the update failed (%d): %s" % (result.returncode, "\n".join(texts)))
    if not any("Decompress hda1.tgz to PlimUpgrade.tar" in t for t in texts):
        raise RuntimeError("the archive was moved, not decompressed: %s" % "\n".join(texts))


def run_updater(unit, interval, preload_nosleep=True):
    from appliance.full_patch import UPDATER
    unit.sh("rm -f %s" % TARGET)
    run = timed(unit, [UPDATER], interval, preload_nosleep=preload_nosleep, watch=True)
    check_update(unit, subprocess.CompletedProcess([UPDATER], run["returncode"]))
    run.pop("stdout")
    run["outside"] = None if run["writing"] is None else run["wall"] - run["writing"]
    return run


def run_swupdate(unit, interval, preload_nosleep=True):
    unit.sh("rm -f %s" % TARGET)
    run = timed(unit, swupdate_peer.command(PEER_SWU, PEER_CERT), interval, preload_nosleep=preload_nosleep,
                watch=True)
    if run["returncode"] != 0:
        raise RuntimeError("swupdate failed (%d): %s%s" % (run["returncode"], run["stdout"], run["stderr"]))
    run.pop("gap")            # nothing opens the tar after swupdate
    run["outside"] = None if run["writing"] is None else run["wall"] - run["writing"]
    return run


# ----------------------------------------------------------------------------------------------
# strace view of the decompression child
# ----------------------------------------------------------------------------------------------
LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(.*)$")
CHILD = re.compile(r"^(?:clone3?|fork|vfork|<\.\.\. (?:clone3?|fork|vfork) resumed>).*= (\d+)$")
EXEC_XZ = re.compile(r'^execve\("/usr/bin/xz"')
EXEC = re.compile(r'^execve\("([^"]*)"')
EXITED = re.compile(r"^\+\+\+ (?:exited with \d+|killed by \w+.*) \+\+\+$")


def parse_trace(text):
    """Times of the decompression's end as the trace shows them (seconds), and where the run's wall
    time went: each direct child of the flow from its fork to its exit, by the program it ran."""
    events, parent_of, exits, first_pid, forked, program = [], {}, {}, None, {}, {}
    for raw in text.splitlines():
        m = LINE.match(raw)
        if not m:
            continue
        pid, t, rest = int(m.group(1)), float(m.group(2)), m.group(3)
        first_pid = first_pid or pid
        events.append((pid, t, rest))
        c = CHILD.match(rest)
        if c:
            parent_of[int(c.group(1))] = pid
            forked[int(c.group(1))] = t
        e = EXEC.match(rest)
        if e:
            program[pid] = os.path.basename(e.group(1))
        if EXITED.match(rest):
            exits[pid] = t
    xz = next(pid for pid, _, rest in events if EXEC_XZ.match(rest))
    child = parent_of[xz]                      # the flow's decompression child
    flow = parent_of[child]
    if flow != first_pid:
        raise RuntimeError("unexpected process tree in the trace")
    child_exit = exits[child]
    after = [(t, rest) for pid, t, rest in events if pid == flow and t >= child_exit]
    woke = next(t for t, rest in after if not rest.startswith("---"))
    reaped = next(t for t, rest in after if re.match(r"^(?:wait4\(|<\.\.\. wait4 resumed>).*= %d\b" % child, rest))
    timeouts = sum(1 for pid, _, rest in events if pid == flow and re.search(r"poll.*= 0 \(Timeout\)", rest))
    by_program = {}
    for pid, parent in parent_of.items():
        if parent == flow and pid in exits:
            name = program.get(pid, "xz" if pid == child else "(no exec)")
            count, seconds = by_program.get(name, (0, 0.0))
            by_program[name] = (count + 1, seconds + exits[pid] - forked[pid])
    total = exits[flow] - events[0][1]
    return {"xz_exit_to_child_exit": child_exit - exits[xz], "child_exit_to_wake": woke - child_exit,
            "child_exit_to_reaped": reaped - child_exit, "xz_exit_to_reaped": reaped - exits[xz],
            "poll_timeouts": timeouts, "total": total,
            "own": total - sum(seconds for _, seconds in by_program.values()), "by_program": by_program}


def traced_run(unit, keep):
    from appliance.full_patch import UPDATER
    trace = "/tmp/updater.strace"
    r = unit.run(["/usr/bin/strace", "-f", "-ttt", "-q", "--seccomp-bpf", "-o", trace,
                  "-e", "trace=process,poll,ppoll,pidfd_open", UPDATER], timeout=1800)
    check_update(unit, r)
    text = unit.read_text(trace)
    with open(keep, "w") as f:
        f.write(text)
    return parse_trace(text)


def profile_run(unit, which, out_dir):
    """CPU samples of one run (all processes it starts) by command, with perf; the report's path."""
    from appliance.full_patch import UPDATER
    data = os.path.join(out_dir, "profile-%s.data" % which)
    unit.sh("rm -f %s" % TARGET)
    if which == "updater":
        argv = unit.command([UPDATER])
    else:
        argv = unit.command(["/bin/sh", "-c", tools_script(unit)])
    r = subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-o", data, "--"] + argv,
                       capture_output=True, text=True, timeout=1800)
    if r.returncode != 0:
        raise RuntimeError("perf record failed: %s" % r.stderr)
    if which == "tools":
        unit.sh("umount %s" % TOOLS_MOUNT)
    report = os.path.join(out_dir, "profile-%s.txt" % which)
    with open(report, "w") as f:
        subprocess.run(["perf", "report", "-i", data, "--stdio", "--sort", "comm", "--no-children"],
                       stdout=f, stderr=subprocess.DEVNULL, check=True)
    return report


# ----------------------------------------------------------------------------------------------
# Series
# ----------------------------------------------------------------------------------------------
def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def opt(value, form, scale=1.0):
    return "n/a" if value is None else form % (value * scale)


def fmt(s, unit="s", scale=1.0, digits=3):
    if s is None:
        return "n/a"
    return "%.*f%s (min %.*f, max %.*f, n=%d)" % (digits, s["median"] * scale, unit, digits, s["min"] * scale,
                                                  digits, s["max"] * scale, s["n"])


def mib(kib):
    return "n/a" if kib is None else "%.1f MiB" % (kib / MIB)


def machine():
    free = subprocess.run(["free", "-h"], capture_output=True, text=True).stdout
    xz = subprocess.run(["xz", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    zstd = subprocess.run(["zstd", "--version"], capture_output=True, text=True).stdout.strip()
    return {"nproc": os.cpu_count(), "free_h": free, "kernel": platform.release(), "xz": xz, "zstd": zstd,
            "swupdate": swupdate_peer.version(),
            "cpu": next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                         if line.startswith("model name")), "?")}


def derive(row):
    """Ratios and added times of one repeat."""
    u, tx = row["updater"], row["tools_xz"]
    row["ratio"] = u["wall"] / tx["wall"]
    row["cpu_ratio"] = u["cpu"] / tx["cpu"]
    row["added"] = u["wall"] - tx["wall"]
    # Decompression speed varies from run to run on a shared machine; the time outside it does not.
    row["extra_outside"] = None if u["outside"] is None else u["outside"] - tx["outside"]
    if "swupdate" in row:
        p, tz = row["swupdate"], row["tools_zstd"]
        row["peer_ratio"] = p["wall"] / tz["wall"]
        row["peer_cpu_ratio"] = p["cpu"] / tz["cpu"]
        row["peer_added"] = p["wall"] - tz["wall"]
        row["peer_extra_outside"] = None if p["outside"] is None else p["outside"] - tz["outside"]
        # The peer writes and checks nothing after it: its added time against zstd and cp alone.
        row["peer_added_vs_decompress_cp"] = p["wall"] - (tz["wall"] - tz["steps"]["cksum"])
    if "updater_zstd" in row:
        uz = row["updater_zstd"]
        row["zstd_vs_swupdate"] = uz["wall"] / row["swupdate"]["wall"]
        row["zstd_vs_tools_xz"] = uz["wall"] / tx["wall"]
        row["zstd_extra_outside"] = None if uz["outside"] is None else uz["outside"] - row["tools_zstd"]["outside"]


def log_repeat(i, row):
    log("repeat %d (%s), load %.1f" % (i + 1, ", ".join(LABEL[w] for w in row["order"]), row["load"]))
    for which in row["order"]:
        r = row[which]
        m = r["memory"]
        if which.startswith("tools"):
            steps = r["steps"]
            what = "(%s %.2f, cp %.3f, cksum %.2f)" % (which[6:], steps["decompress"], steps["cp"], steps["cksum"])
        else:
            what = "(decompression %s, outside it %s%s)" % (
                opt(r["writing"], "%.2fs"), opt(r["outside"], "%.3fs"),
                ", notice gap %s" % opt(r["gap"], "%.1f ms", 1e3) if which.startswith("updater") else "")
        log("  %-10s %7.2fs cpu %6.2fs %s; RSS own %s, largest %s (%s), tree %s"
            % (LABEL[which], r["wall"], r["cpu"], what, mib(m["own_kib"]), mib(m["largest_kib"]), m["largest_comm"],
               mib(m["tree_sum_kib"])))
    line = "  updater/xz tools %.3f, added %.3fs, outside decompression %s more" % (
        row["ratio"], row["added"], opt(row["extra_outside"], "%.3fs"))
    if "peer_ratio" in row:
        line += "; swupdate/zstd tools %.3f, added %.3fs, outside decompression %s more" % (
            row["peer_ratio"], row["peer_added"], opt(row["peer_extra_outside"], "%.3fs"))
    if "zstd_vs_swupdate" in row:
        line += "; updater zstd/swupdate %.3f, /xz tools %.3f" % (row["zstd_vs_swupdate"], row["zstd_vs_tools_xz"])
    log(line)


def run_series(args, sizes, cache_dir, out_dir, first, peer):
    import rootfs_archive
    path, meta = rootfs_archive.ensure_archive(cache_dir, args.seed, log=log, **sizes)
    blocks = rootfs_archive.xz_blocks(path)
    from appliance import build_dir
    mkpatch = os.path.join(build_dir(), "bin", "mkpatch")
    zst, zmeta = rootfs_archive.ensure_zstd(path, meta, mkpatch, log=log)   # also sets meta["tar_sha256"]
    log("archive: %s, %.1f MiB tar, %.1f MiB xz (%d xz blocks), %.1f MiB zstd, %d files"
        % (os.path.basename(path), meta["tar_bytes"] / 2**20, meta["xz_bytes"] / 2**20, blocks,
           zmeta["zst_bytes"] / 2**20, meta["files"]))
    with open(path, "rb") as f:
        archive = f.read()
    peer_files, swu = {}, None
    if peer:
        peer_files[PEER_ZST] = zst
        from appliance.full_patch import PATCH_VERSION
        cert, key = swupdate_peer.ensure_certificate(cache_dir)
        swu = swupdate_peer.make_swu(os.path.join(cache_dir, "peer-update.swu"), zst, boot_images(args.seed, "new"),
                                     PATCH_VERSION["buildnumber"], TARGET, cert, key)
        peer_files.update({PEER_SWU: swu["path"], PEER_CERT: cert})
    peer_kib = sum(math.ceil(os.path.getsize(p) / 1024) + 4 for p in peer_files.values()) + 1024
    spec = scenario(archive, meta, args.seed, peer_kib)
    del archive
    # The same tar as a zstd root archive, for the updater's own zstd runs: a unit of its own each time,
    # since a run takes hda1.tgz out of the patch.
    spec_zstd = None
    if peer:
        with open(zst, "rb") as f:
            spec_zstd = scenario(f.read(), meta, args.seed)
    interval = args.rss_interval_ms / 1000.0
    series = {"sizes": sizes, "archive": dict(meta, xz_blocks=blocks), "zstd": zmeta,
              "peer_image": None if swu is None else {"bytes": swu["bytes"], "sw_description": swu["sw_description"]},
              "load_before": os.getloadavg(), "repeats": []}
    rows = series["repeats"]
    programs = PROGRAMS[:4] if peer else ("tools_xz", "updater")
    for i in range(args.repeats):
        unit = make_unit(spec, peer_files)
        try:
            order = programs if i % 2 == 0 else tuple(reversed(programs))
            row = {"order": order}
            for which in order:
                if which == "updater":
                    row[which] = run_updater(unit, interval)
                elif which == "swupdate":
                    row[which] = run_swupdate(unit, interval)
                else:
                    row[which] = run_tools(unit, which[6:], interval)
                if i == 0 and which in ("updater", "swupdate"):
                    check_outputs(unit, meta, args.seed, which)   # untimed, once per series
                unit.sh("rm -f %s" % TARGET)
        finally:
            unit.close()
        if spec_zstd is not None:
            unit = make_unit(spec_zstd)
            try:
                row["order"] = row["order"] + ("updater_zstd",)
                row["updater_zstd"] = run_updater(unit, interval)
                if i == 0:
                    check_outputs(unit, meta, args.seed, "updater_zstd")
            finally:
                unit.close()
        row["load"] = os.getloadavg()[0]
        derive(row)
        rows.append(row)
        log_repeat(i, row)

    pause = None
    if args.pause_check and first:
        unit = make_unit(spec, peer_files)
        try:
            pause = {"updater": run_updater(unit, interval, preload_nosleep=False)}
            if peer:
                pause["swupdate"] = run_swupdate(unit, interval, preload_nosleep=False)
        finally:
            unit.close()
        for which, r in pause.items():
            outside = [row[which]["outside"] for row in rows if row[which]["outside"] is not None]
            if outside and r["outside"] is not None:
                # Compared outside the decompression, whose own time varies by more than the pause.
                r["outside_minus_median"] = r["outside"] - statistics.median(outside)
                log("%s without the sleep shortcut: %.2fs; outside the decompression %.2fs more than the median "
                    "run with it" % (LABEL[which], r["wall"], r["outside_minus_median"]))

    traces = []
    for i in range(args.trace_runs):
        unit = make_unit(spec)
        try:
            traces.append(traced_run(unit, os.path.join(out_dir, "trace-%s-%d.strace" % (series_name(sizes), i + 1))))
        finally:
            unit.close()
        t = traces[-1]
        log("trace %d: decompression child ended %.3f ms after xz; the flow woke %.3f ms and reaped it %.3f ms "
            "after the child's exit (%d one-second poll timeouts while it ran)"
            % (i + 1, t["xz_exit_to_child_exit"] * 1e3, t["child_exit_to_wake"] * 1e3,
               t["child_exit_to_reaped"] * 1e3, t["poll_timeouts"]))
        parts = sorted(t["by_program"].items(), key=lambda kv: -kv[1][1])
        log("  wall %.2fs: flow itself %.3fs, %s" % (t["total"], t["own"], ", ".join(
            "%s %.3fs (%d)" % (name, seconds, count) for name, (count, seconds) in parts)))

    profiles = {}
    if args.profile and first and not shutil.which("perf"):
        log("no perf on this machine: no profile")
    elif args.profile and first:
        unit = make_unit(spec)
        try:
            for which in ("tools", "updater"):
                profiles[which] = profile_run(unit, which, out_dir)
                log("CPU samples by command (%s): %s" % (which, profiles[which]))
        finally:
            unit.close()

    series.update({"load_after": os.getloadavg(), "pause_check": pause, "traces": traces, "profiles": profiles})
    series["summary"] = summarize(rows, traces)
    log_summary(series)
    return series


def series_name(sizes):
    return ("tar%dm" % sizes["tar_mib"]) if "tar_mib" in sizes else ("xz%dm" % sizes["archive_mib"])


def summarize(rows, traces):
    def of(which, key):
        return summary([r[which][key] for r in rows if which in r])

    def mem(which, key):
        return summary([r[which]["memory"][key] for r in rows if which in r])

    s = {"trace_reaped": summary([t["child_exit_to_reaped"] for t in traces]),
         "notice_gap": summary([r["updater"]["gap"] for r in rows])}
    for which in PROGRAMS:
        s[which] = {"wall": of(which, "wall"), "cpu": of(which, "cpu"), "outside": of(which, "outside"),
                    "own_kib": mem(which, "own_kib"), "largest_kib": mem(which, "largest_kib"),
                    "tree_sum_kib": mem(which, "tree_sum_kib"),
                    "own_sampled_hwm_kib": mem(which, "own_sampled_hwm_kib"),
                    "own_anon_kib": summary([r[which]["memory"]["own_sampled_parts_kib"].get("RssAnon")
                                             for r in rows if which in r]),
                    "own_file_kib": summary([r[which]["memory"]["own_sampled_parts_kib"].get("RssFile")
                                             for r in rows if which in r])}
        if which.startswith("tools"):
            for step in ("decompress", "cp", "cksum"):
                s[which][step] = summary([r[which]["steps"][step] for r in rows if which in r])
        else:
            s[which]["writing"] = of(which, "writing")
    for key in ("ratio", "cpu_ratio", "added", "extra_outside", "peer_ratio", "peer_cpu_ratio", "peer_added",
                "peer_extra_outside", "peer_added_vs_decompress_cp", "zstd_vs_swupdate", "zstd_vs_tools_xz",
                "zstd_extra_outside"):
        s[key] = summary([r.get(key) for r in rows])
    return s


def log_summary(series):
    s = series["summary"]
    log("")
    log("series %s: %.1f MiB of tar, medians of %d repeats (min, max)" % (
        series_name(series["sizes"]), series["archive"]["tar_bytes"] / 2**20, len(series["repeats"])))
    for which in PROGRAMS:
        if s[which]["wall"] is None:
            continue
        log("  %-10s wall %s, cpu %s" % (LABEL[which], fmt(s[which]["wall"], "s", digits=2),
                                          fmt(s[which]["cpu"], "s", digits=2)))
    log("  updater / xz tools (wall)        %s   target <= 0.65 on 2 cores" % fmt(s["ratio"], ""))
    log("  updater / xz tools (cpu)         %s" % fmt(s["cpu_ratio"], ""))
    log("  updater added time               %s" % fmt(s["added"]))
    log("  updater outside decompression    %s, more than the xz tools' by %s   target <= 0.11 s and below "
        "swupdate's added time" % (fmt(s["updater"]["outside"]), fmt(s["extra_outside"])))
    if s["peer_ratio"] is not None:
        log("  swupdate / zstd tools (wall)     %s" % fmt(s["peer_ratio"], ""))
        log("  swupdate / zstd tools (cpu)      %s" % fmt(s["peer_cpu_ratio"], ""))
        log("  swupdate added time              %s (against zstd + cp alone, without the cksum: %s)"
            % (fmt(s["peer_added"]), fmt(s["peer_added_vs_decompress_cp"])))
        log("  swupdate outside decompression   %s, more than the zstd tools' by %s"
            % (fmt(s["swupdate"]["outside"]), fmt(s["peer_extra_outside"])))
    if s["zstd_vs_swupdate"] is not None:
        log("  updater zstd / swupdate (wall)   %s   target <= 1.2" % fmt(s["zstd_vs_swupdate"], ""))
        log("  updater zstd / xz tools (wall)   %s   target <= 0.2" % fmt(s["zstd_vs_tools_xz"], ""))
        log("  updater zstd outside decompr.    %s, more than the zstd tools' by %s"
            % (fmt(s["updater_zstd"]["outside"]), fmt(s["zstd_extra_outside"])))
    for which in ("updater", "updater_zstd", "swupdate", "tools_xz", "tools_zstd"):
        m = s[which]
        if m["own_kib"] is None:
            continue
        log("  peak RSS %-10s own %s, largest process %s, whole tree %s%s" % (
            LABEL[which], fmt(m["own_kib"], " MiB", 1 / MIB, 1), fmt(m["largest_kib"], " MiB", 1 / MIB, 1),
            fmt(m["tree_sum_kib"], " MiB", 1 / MIB, 1), "   target own <= 4 MiB" if which.startswith("updater") else ""))
        if which in ("updater", "updater_zstd", "swupdate") and m["own_anon_kib"] is not None and m["own_file_kib"] is not None:
            log("  %-19s own resident set at most %.1f MiB anonymous (heap, stacks) and %.1f MiB of files "
                "(program, libraries), medians of the sampled largest" % (
                    "", m["own_anon_kib"]["median"] / MIB, m["own_file_kib"]["median"] / MIB))
    log("  notice (inotify)                 %s   target <= 50 ms" % fmt(s["notice_gap"], " ms", 1e3, 1))
    log("  notice (strace)                  %s   target <= 50 ms" % fmt(s["trace_reaped"], " ms", 1e3, 2))


# Costs whose growth with the tar's size the scaling table shows: (label, summary path, scale, unit).
SCALING = (
    ("updater wall", ("updater", "wall"), 1, "s"),
    ("xz tools wall", ("tools_xz", "wall"), 1, "s"),
    ("swupdate wall", ("swupdate", "wall"), 1, "s"),
    ("zstd tools wall", ("tools_zstd", "wall"), 1, "s"),
    ("updater zstd wall", ("updater_zstd", "wall"), 1, "s"),
    ("updater zstd / swupdate", ("zstd_vs_swupdate",), 1, ""),
    ("updater zstd / xz tools", ("zstd_vs_tools_xz",), 1, ""),
    ("updater / xz tools", ("ratio",), 1, ""),
    ("swupdate / zstd tools", ("peer_ratio",), 1, ""),
    ("updater added", ("added",), 1, "s"),
    ("updater outside decompr.", ("updater", "outside"), 1, "s"),
    ("updater extra outside", ("extra_outside",), 1, "s"),
    ("swupdate added", ("peer_added",), 1, "s"),
    ("swupdate extra outside", ("peer_extra_outside",), 1, "s"),
    ("updater RSS own", ("updater", "own_kib"), 1 / MIB, "MiB"),
    ("updater zstd RSS own", ("updater_zstd", "own_kib"), 1 / MIB, "MiB"),
    ("updater RSS largest", ("updater", "largest_kib"), 1 / MIB, "MiB"),
    ("updater RSS tree", ("updater", "tree_sum_kib"), 1 / MIB, "MiB"),
    ("swupdate RSS own", ("swupdate", "own_kib"), 1 / MIB, "MiB"),
    ("swupdate RSS tree", ("swupdate", "tree_sum_kib"), 1 / MIB, "MiB"),
    ("notice gap (inotify)", ("notice_gap",), 1e3, "ms"),
)


def scaling(all_series):
    """Medians per size and a least-squares line over the sizes: cost = at_zero + per_gib * GiB of tar."""
    gib = [s["archive"]["tar_bytes"] / 2**30 for s in all_series]
    table = []
    for label, keys, scale, unit in SCALING:
        values = []
        for s in all_series:
            v = s["summary"]
            for k in keys:
                v = None if v is None else v.get(k)
            values.append(None if v is None else v["median"] * scale)
        points = [(x, y) for x, y in zip(gib, values) if y is not None]
        fit = None
        if len(points) >= 2 and unit:     # a cost, not a ratio
            mx = statistics.mean(x for x, _ in points)
            my = statistics.mean(y for _, y in points)
            sxx = sum((x - mx) ** 2 for x, _ in points)
            if sxx > 0:
                slope = sum((x - mx) * (y - my) for x, y in points) / sxx
                fit = {"per_gib": slope, "at_zero": my - slope * mx}
        table.append({"cost": label, "unit": unit, "medians": values, "fit": fit})
    return {"tar_gib": gib, "table": table}


def log_scaling(result):
    gib = result["tar_gib"]
    log("")
    log("scaling: medians by size of the tar, and a straight line through them (cost = at 0 + per GiB x GiB)")
    log("  %-26s %s %12s %12s" % ("", " ".join("%10.0f MiB" % (g * 1024) for g in gib), "at 0", "per GiB"))
    for row in result["table"]:
        cells = " ".join("%14s" % ("n/a" if v is None else "%.3f" % v) for v in row["medians"])
        fit = row["fit"]
        log("  %-26s %s %12s %12s  %s" % (row["cost"], cells, "n/a" if fit is None else "%.3f" % fit["at_zero"],
                                          "n/a" if fit is None else "%.3f" % fit["per_gib"], row["unit"]))


# ----------------------------------------------------------------------------------------------
# Main
# ----------------------------------------------------------------------------------------------
def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeats", type=int, default=5)
    size = ap.add_mutually_exclusive_group()
    size.add_argument("--archive-mib", type=int, help="size of hda1.tgz (xz data); default 256")
    size.add_argument("--tar-mib", type=int, nargs="+",
                      help="sizes of the tar (MiB), one series each, e.g. --tar-mib 64 256 1024")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--trace-runs", type=int, default=3, help="runs under strace for the notice time, per series")
    ap.add_argument("--no-peer", action="store_true", help="leave out swupdate and the zstd tools")
    ap.add_argument("--rss-interval-ms", type=float, default=10.0,
                    help="how often the process tree's resident memory is sampled")
    ap.add_argument("--pause-check", action="store_true",
                    help="first series: one more unit without the sleep shortcut, to show the pause it removes")
    ap.add_argument("--profile", action="store_true",
                    help="first series: one more unit, updater and xz tools under perf, CPU samples by command")
    ap.add_argument("--out", help="directory for the results (default: <build>/bench-results/<time>)")
    args = ap.parse_args()

    from appliance import build_dir, updater_binary
    if not os.path.exists(updater_binary()):
        sys.exit("no updater at %s: run scripts/build first" % updater_binary())
    peer = not args.no_peer
    if peer and not shutil.which("swupdate"):
        sys.exit("no swupdate on this machine: run bench/run_update_bench (which installs it) or use --no-peer")
    started = datetime.datetime.now().astimezone()
    out_dir = args.out or os.path.join(build_dir(), "bench-results", "update-" + started.strftime("%Y%m%d-%H%M%S"))
    os.makedirs(out_dir, exist_ok=True)
    cache_dir = os.path.join(build_dir(), "bench-cache")
    if args.tar_mib:
        all_sizes = [{"tar_mib": m} for m in args.tar_mib]
    else:
        all_sizes = [{"archive_mib": args.archive_mib or 256}]
    result = {"date": started.isoformat(timespec="seconds"), "machine": machine(),
              "options": vars(args), "series": []}
    results_path = os.path.join(out_dir, "results.json")
    for n, sizes in enumerate(all_sizes):
        result["series"].append(run_series(args, sizes, cache_dir, out_dir, n == 0, peer))
        with open(results_path, "w") as f:       # after every series, so that a late failure keeps the rest
            json.dump(result, f, indent=1)
    if len(result["series"]) > 1:
        result["scaling"] = scaling(result["series"])
        log_scaling(result["scaling"])
    result["finished"] = datetime.datetime.now().astimezone().isoformat(timespec="seconds")
    with open(results_path, "w") as f:
        json.dump(result, f, indent=1)
    log("results: %s" % out_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
