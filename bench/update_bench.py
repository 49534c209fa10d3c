"""Update benchmark: a full update of a realistic patch in the simulated appliance, timed against the
plain tools doing the work that cannot be avoided, and the time the update flow takes to notice the end
of its decompression child.

Run as root after scripts/build (bench/run_update_bench does both checks and installs strace):

    sudo bench/run_update_bench [--repeats 5] [--archive-mib 256] [--trace-runs 3] [--pause-check] [--profile]

What it measures, per repeat, each time in a fresh unit with the same sealed patch:
  updater   /volume1/upd@te/updater with the test bed's sleep shortcut (the fixed pause before each
            verification remount returns at once; nothing else in a clean update sleeps), the volume
            having room to decompress, so hda1.tgz is decompressed to PlimUpgrade.tar
  tools     in one shell of the same unit: xz -cd of hda1.tgz to /volume1/PlimUpgrade.tar, cp of the
            boot images to the mounted boot partition, cksum -o 3 of the files the updater checksums
            (the installed boot images and PlimUpgrade.tar)
The two runs of a repeat alternate in order. The overhead ratio is updater time / tools time (wall
clock; the CPU-time ratio is shown beside it). On a shared machine the decompression alone varies by
10-20 % from run to run, so the time each run spends outside it (the updater's from the inotify times
below, the tools' from the shell's time stamps) is compared too: "extra outside decompression".

Notice of the decompression child's end, measured from outside the program:
  inotify   during each timed run, a watcher woken at real-time priority notes when xz closes
            PlimUpgrade.tar and when the next process (the checksum tool the flow starts next) opens it;
            the gap bounds the notice time from above (it also holds the two exits and a fork+exec)
  strace    --trace-runs extra runs under strace -f -ttt (system calls filtered by seccomp): the exit of
            the decompression child against the moment the flow's wait returns it; these runs also show
            where the wall time went: every command the flow ran, from its fork to its exit

Results (JSON, the traces, perf reports with --profile) go to <build>/bench-results/<time>/; the
generated archive is cached in <build>/bench-cache/.
"""

import argparse
import datetime
import json
import math
import os
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(ROOT, "tests"), os.path.join(ROOT, "tests", "system")]

BOOT_IMAGE_BYTES = {"zImage": 4 << 20, "rd.gz": 8 << 20}
PACKAGES = 3
PACKAGE_BYTES = 2 << 20
TARGET = "/volume1/PlimUpgrade.tar"
TOOLS_MOUNT = "/tmp/benchmnt"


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


def scenario(archive, meta, seed):
    from full_patch import PATCH_VERSION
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
        # Room to decompress (need + the 10 MiB margin) plus the backup of the boot images.
        "volumes": {"/volume1": need_kib + 10240 + (64 << 10)},
    }


def make_unit(spec):
    from appliance import Appliance
    from full_patch import seal
    unit = Appliance(**spec)
    try:
        seal(unit)
    except BaseException:
        unit.close()
        raise
    return unit


# ----------------------------------------------------------------------------------------------
# Timed runs
# ----------------------------------------------------------------------------------------------
def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def tools_script(unit):
    """Mounts the boot partition (untimed) and returns the script of the timed work."""
    unit.sh("rm -f %s && mkdir -p %s && mount /dev/plimboot2 %s" % (TARGET, TOOLS_MOUNT, TOOLS_MOUNT))
    images = " ".join("%s/%s" % (TOOLS_MOUNT, n) for n in ("zImage", "rd.gz", "grub_cksum.plim"))
    return ("set -e; cd /volume1/upd@te; date +%%s.%%N; /usr/bin/xz -cd hda1.tgz > %s; date +%%s.%%N; "
            "cp -f zImage rd.gz grub_cksum.plim %s/; date +%%s.%%N; "
            "/usr/bin/cksum -o 3 %s %s > /dev/null; date +%%s.%%N" % (TARGET, TOOLS_MOUNT, images, TARGET))


def run_tools(unit):
    """The unavoidable work by plain tools; returns (wall, cpu, {step: seconds})."""
    script = tools_script(unit)
    cpu0, t0 = children_cpu(), time.monotonic()
    r = unit.sh(script, timeout=1800)
    wall, cpu = time.monotonic() - t0, children_cpu() - cpu0
    if r.returncode != 0:
        raise RuntimeError("plain tools failed: %s" % r.stderr)
    stamps = [float(x) for x in r.stdout.split()]
    steps = dict(zip(("xz", "cp", "cksum"), (b - a for a, b in zip(stamps, stamps[1:]))))
    unit.sh("umount %s && rm -f %s" % (TOOLS_MOUNT, TARGET))
    return wall, cpu, steps


def start_watcher(unit):
    watcher = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "notice_watch.py"),
         "/proc/%d/root%s/volume1" % (unit.pid, unit.root), os.path.basename(TARGET)],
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


def run_updater(unit, preload_nosleep=True):
    from full_patch import UPDATER
    watcher = start_watcher(unit)
    try:
        cpu0, t0 = children_cpu(), time.monotonic()
        r = unit.run([UPDATER], preload_nosleep=preload_nosleep, timeout=1800)
        wall, cpu = time.monotonic() - t0, children_cpu() - cpu0
    finally:
        xz, gap = stop_watcher(watcher)
    check_update(unit, r)
    return wall, cpu, xz, gap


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
    from full_patch import UPDATER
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
    from full_patch import UPDATER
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
# Main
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


def machine():
    free = subprocess.run(["free", "-h"], capture_output=True, text=True).stdout
    xz = subprocess.run(["xz", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    return {"nproc": os.cpu_count(), "free_h": free, "kernel": platform.release(), "xz": xz,
            "cpu": next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                         if line.startswith("model name")), "?")}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--archive-mib", type=int, default=256, help="size of hda1.tgz (xz data)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--trace-runs", type=int, default=3, help="runs under strace for the notice time")
    ap.add_argument("--pause-check", action="store_true",
                    help="one more run without the sleep shortcut, to show the pause it removes")
    ap.add_argument("--profile", action="store_true",
                    help="one more unit: updater and plain tools under perf, CPU samples by command")
    ap.add_argument("--out", help="directory for the results (default: <build>/bench-results/<time>)")
    args = ap.parse_args()

    from appliance import build_dir, updater_binary
    if not os.path.exists(updater_binary()):
        sys.exit("no updater at %s: run scripts/build first" % updater_binary())
    started = datetime.datetime.now().astimezone()
    out_dir = args.out or os.path.join(build_dir(), "bench-results", "update-" + started.strftime("%Y%m%d-%H%M%S"))
    os.makedirs(out_dir, exist_ok=True)
    import rootfs_archive
    path, meta = rootfs_archive.ensure_archive(os.path.join(build_dir(), "bench-cache"), args.archive_mib,
                                               args.seed, log)
    log("archive: %s, %.1f MiB xz, %.1f MiB tar, %d files" % (os.path.basename(path), meta["xz_bytes"] / 2**20,
                                                              meta["tar_bytes"] / 2**20, meta["files"]))
    with open(path, "rb") as f:
        archive = f.read()
    spec = scenario(archive, meta, args.seed)
    load_before = os.getloadavg()

    rows = []
    for i in range(args.repeats):
        unit = make_unit(spec)
        try:
            row = {}
            order = ("tools", "updater") if i % 2 == 0 else ("updater", "tools")
            for which in order:
                if which == "tools":
                    row["tools"], row["tools_cpu"], row["tools_steps"] = run_tools(unit)
                else:
                    row["updater"], row["updater_cpu"], row["updater_xz"], row["notice_gap"] = run_updater(unit)
                    unit.sh("rm -f %s" % TARGET)
        finally:
            unit.close()
        row["ratio"] = row["updater"] / row["tools"]
        row["cpu_ratio"] = row["updater_cpu"] / row["tools_cpu"]
        row["order"] = "-".join(order)
        # Decompression speed varies from run to run on a shared machine; the time outside it does not.
        if row["updater_xz"] is not None:
            row["extra_outside_xz"] = ((row["updater"] - row["updater_xz"]) -
                                       (row["tools"] - row["tools_steps"]["xz"]))
        row["load"] = os.getloadavg()[0]
        rows.append(row)
        gap = row["notice_gap"]
        log("repeat %d (%s): updater %.2fs (xz %s), tools %.2fs (xz %.2f, cp %.3f, cksum %.2f), ratio %.3f, "
            "cpu ratio %.3f, extra outside xz %s, notice gap %s, load %.1f"
            % (i + 1, row["order"], row["updater"], opt(row["updater_xz"], "%.2f"), row["tools"],
               row["tools_steps"]["xz"], row["tools_steps"]["cp"], row["tools_steps"]["cksum"], row["ratio"],
               row["cpu_ratio"], opt(row.get("extra_outside_xz"), "%.3fs"), opt(gap, "%.1f ms", 1e3), row["load"]))

    pause = None
    if args.pause_check:
        unit = make_unit(spec)
        try:
            wall, _, xz, _ = run_updater(unit, preload_nosleep=False)
        finally:
            unit.close()
        pause = {"wall": wall, "xz": xz}
        outside = [r["updater"] - r["updater_xz"] for r in rows if r["updater_xz"] is not None]
        if outside and xz is not None:
            # Compared outside the decompression, whose own time varies by more than the pause.
            pause["outside_xz_minus_median"] = (wall - xz) - statistics.median(outside)
            log("without the sleep shortcut: %.2fs; outside the decompression %.2fs more than the median run "
                "with it" % (wall, pause["outside_xz_minus_median"]))

    traces = []
    for i in range(args.trace_runs):
        unit = make_unit(spec)
        try:
            traces.append(traced_run(unit, os.path.join(out_dir, "trace-%d.strace" % (i + 1))))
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
    if args.profile and not shutil.which("perf"):
        log("no perf on this machine: no profile")
    elif args.profile:
        unit = make_unit(spec)
        try:
            for which in ("tools", "updater"):
                profiles[which] = profile_run(unit, which, out_dir)
                log("CPU samples by command (%s): %s" % (which, profiles[which]))
        finally:
            unit.close()

    result = {
        "date": started.isoformat(timespec="seconds"), "machine": machine(), "archive": meta,
        "load_before": load_before, "load_after": os.getloadavg(), "repeats": rows, "pause_check": pause,
        "traces": traces, "profiles": profiles,
        "summary": {
            "updater": summary([r["updater"] for r in rows]), "tools": summary([r["tools"] for r in rows]),
            "ratio": summary([r["ratio"] for r in rows]), "cpu_ratio": summary([r["cpu_ratio"] for r in rows]),
            "extra_outside_xz": summary([r.get("extra_outside_xz") for r in rows]),
            "extra_outside_xz_share": summary([r["extra_outside_xz"] / r["tools"] for r in rows
                                               if r.get("extra_outside_xz") is not None]),
            "notice_gap": summary([r["notice_gap"] for r in rows]),
            "trace_reaped": summary([t["child_exit_to_reaped"] for t in traces]),
        },
    }
    s = result["summary"]
    log("")
    log("updater          %s" % fmt(s["updater"]))
    log("plain tools      %s" % fmt(s["tools"]))
    log("overhead ratio   %s   target <= 1.05" % fmt(s["ratio"], ""))
    log("cpu-time ratio   %s" % fmt(s["cpu_ratio"], ""))
    log("extra time outside decompression %s, as a share of the tools' time %s"
        % (fmt(s["extra_outside_xz"]), fmt(s["extra_outside_xz_share"], " %", 100, 1)))
    log("notice (inotify) %s   target <= 50 ms" % fmt(s["notice_gap"], " ms", 1e3, 1))
    log("notice (strace)  %s   target <= 50 ms" % fmt(s["trace_reaped"], " ms", 1e3, 2))
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(result, f, indent=1)
    log("results: %s" % out_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
