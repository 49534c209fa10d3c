"""Update runs cut at a numbered event by the kill-point library (tests/preload/killpoint.cpp), and
what the tests of such runs share: the library's environment, counter and log, the run's processes,
the checks of the run that follows, and each point's problems gathered for the report.

The events are every program start (fork), every progress record, and every file the updater writes,
removes or renames itself on the boot partition, the system partition or a volume. A counting run on a fresh
unit gives their number K and their log; then each chosen point n in 1..K gets a fresh unit whose run
is cut at event n. The number of points is only known once the counting run is done, so each test goes
through all its points and lists every failing one, grouped by what failed.
"""

import time

import pytest

from appliance import KILLPOINT_LIB, updater_is_static
from appliance.full_patch import (BOOT_IMAGES, PATCH_DIR, UPDATER, boot_partition_verifies, make_updatable_unit,
                                  old_boot_files, patch_files, record_lines_for, unpack_root_archive, verify)

# The patch's archives that are staged by a move, with their staged names.
STAGED_BESIDE = {"packages/example.spk": "PlimUpgradePackages/example.spk",
                 "indexdb.txz": "PlimUpgradeIndexdb.txz", "plimhdpack_img.txz": "PlimUpgradePlimhdpackImg.txz"}
COUNTER = "/run/killpoint.count"
LOG = "/run/killpoint.log"
# How long the processes of a cut run may take to go away.
SURVIVOR_WAIT = 10.0


# The events are counted by a preload library, which a statically linked updater does not load.
needs_preload = pytest.mark.skipif(updater_is_static(), reason="a statically linked updater loads no preload "
                                   "library, which numbers the events")


def run_with_kill_points(unit, args, at=None, signal=None, group=False, at_event=None):
    """The updater with the kill-point library: at is the event (or the library's list of events) that
    sends signal (the library's name: KILL, TERM, HUP, INT; None: KILL), to the updater's own process
    group when group; at_event names the event by its log text instead ("open /tmp/bootmnt/rd.gz")."""
    env = {"KILLPOINT_COUNTER": COUNTER, "KILLPOINT_LOG": LOG}
    if at is not None:
        env["KILLPOINT_AT"] = str(at)
    if at_event is not None:
        env["KILLPOINT_AT_EVENT"] = at_event
    if signal is not None:
        env["KILLPOINT_SIGNAL"] = signal
    if group:
        env["KILLPOINT_GROUP"] = "1"
    return unit.run([UPDATER] + args, preload=[KILLPOINT_LIB], env=env)


def event_count(unit):
    return int((unit.read_text(COUNTER) or "0").strip() or 0)


def event_log(unit):
    return (unit.read_text(LOG) or "").splitlines()


def count_events(make_appliance, args):
    """K and the event log of an uninterrupted run on a fresh unit, and whether it staged an archive
    with a checksum record on the volume."""
    unit = make_updatable_unit(make_appliance)
    try:
        result = run_with_kill_points(unit, args)
        assert result.returncode == 0, unit.syslog_texts()
        assert unit.progress() == ("R", 0)
        count = event_count(unit)
        assert count > 0, "the kill-point library counted nothing"
        return count, event_log(unit), unit.exists("/volume1/checksum.plim")
    finally:
        unit.close()


def unit_processes(unit):
    """{pid: command} of the live processes in the unit but its process 1 (the test bed); zombies
    waiting for process 1 to reap them are dead already."""
    found = {}
    for entry in unit.fs.listdir("/proc"):
        if not entry.isdigit() or entry == "1":
            continue
        stat = unit.read_text("/proc/%s/stat" % entry)
        if stat is None or stat[stat.rfind(")") + 2:].startswith("Z"):
            continue
        cmdline = (unit.read_file("/proc/%s/cmdline" % entry) or b"").replace(b"\0", b" ").strip()
        found[int(entry)] = cmdline.decode(errors="replace") or stat[stat.find("(") + 1:stat.rfind(")")]
    return found


def survivors(unit):
    """The processes of the cut run still alive after SURVIVOR_WAIT seconds."""
    deadline = time.monotonic() + SURVIVOR_WAIT
    left = unit_processes(unit)
    while left and time.monotonic() < deadline:
        time.sleep(0.05)
        left = unit_processes(unit)
    return left


class Point:
    """One point: the event it hit, and its problems as (what failed, details)."""

    def __init__(self, event):
        self.event, self.context, self.problems = event, "", []

    def fail(self, what, details=""):
        self.problems.append((what, details))

    def name(self):
        return "#" + self.event

    def describe(self):
        return "%s (after %r): %s" % (self.name(), self.context, "; ".join(
            what + (" (%s)" % details if details else "") for what, details in self.problems))


def point_of(unit, n):
    """The Point of event n, named from the cut run's own log (the processes of a run may take turns in
    another order than in the counting run), its context the run's last syslog line."""
    log = event_log(unit)
    point = Point(log[n - 1] if len(log) >= n else "%d not reached (%d events)" % (n, len(log)))
    texts = unit.syslog_texts()
    point.context = texts[-1].strip() if texts else ""
    return point


def check_survivors(unit, point):
    left = survivors(unit)
    if left:
        point.fail("processes of the run still alive %.0f s after it ended" % SURVIVOR_WAIT,
                   ", ".join("%d %s" % item for item in sorted(left.items())))


def rerun(unit, args):
    """The updater run again without the kill library; the syslog then holds this run's lines only."""
    unit.clear_syslog()
    return unit.run([UPDATER] + args)


def rerun_failure(unit, result):
    """What failed, from the rerun's syslog: its last failure line before the final one."""
    texts = unit.syslog_texts()
    causes = [t for t in texts if "fail" in t.lower() and "Failed to accomplish the update" not in t][-1:]
    progress = unit.progress()
    return "rerun ended %d with %s: %s" % (result.returncode, "%s:%d" % progress if progress else "no progress",
                                           causes[0] if causes else (texts[-1] if texts else "no syslog"))


def bootmnt_mounted(unit):
    mounts = unit.run(["/bin/cat", "/proc/mounts"]).stdout
    return any(line.split()[1:2] == ["/tmp/bootmnt"] for line in mounts.splitlines())


def check_boot_lock_released(unit, point):
    """Nothing left mounted at /tmp/bootmnt and every raise of the install flag lowered again."""
    if bootmnt_mounted(unit):
        point.fail("a file system is still mounted at /tmp/bootmnt")
    level = unit.install_flag_level()
    if level != 0:
        point.fail("install flag not balanced", "level %d, writes %s" % (level, unit.install_flag_writes()))


def check_rerun(unit, args, staged_record, point):
    """The rerun without the kill library must finish the update."""
    result = rerun(unit, args)
    if result.returncode != 0 or unit.progress() not in (("R", 0), ("S", 0)):
        point.fail(rerun_failure(unit, result))
    boot = unit.boot_files(2)
    new = patch_files()
    wrong = [name for name in BOOT_IMAGES if boot.get(name) != new[name]]
    if wrong:
        point.fail("boot partition lacks the patch's images", ", ".join(wrong))
    if "-r" in args:
        # A small update keeps the boot partition's old record.
        if boot.get("checksum.plim") != old_boot_files()["checksum.plim"]:
            point.fail("small update changed the boot record")
    elif not boot_partition_verifies(unit):
        point.fail("boot partition does not verify against its record")
    check_boot_lock_released(unit, point)
    if "-g" not in args and "-r" not in args:
        # The recover patch is the patch's, with nothing of a cut run's copy left beside it.
        system = unit.system_files()
        if system.get(".plim/patch/zImage") != new["zImage"]:
            point.fail("the recover patch is not the patch's after the rerun")
        if any(name.startswith(".plim/patch.new/") for name in system):
            point.fail("a prepared recover patch is left after the rerun")
    # The archives staged beside the root file system: a rollback must not have lost them for the rerun.
    for source, staged in STAGED_BESIDE.items():
        if unit.read_file("/volume1/" + staged) != new[source]:
            point.fail("an archive is not staged after the rerun", staged)
    if staged_record:
        rc, report = verify(unit, "/volume1")
        if rc != 0:
            point.fail("staged archive's record does not verify", report.strip().splitlines()[0])


BOOT_FILES = BOOT_IMAGES + ("checksum.plim",)
# The install's commit marker on the boot partition: a cut run that made it and did not remove it was
# inside the commit, where the renames may show a new kernel beside an old ramdisk.
COMMIT_MARKER = "/tmp/bootmnt/.commit-in-progress"


def boot_classes(unit):
    """{boot file: "old", "new", "missing" or "torn"} on the boot partition as the killed run left it."""
    boot = unit.boot_files(2)
    new = dict(patch_files())
    new["checksum.plim"] = record_lines_for(unit.read_text(PATCH_DIR + "/checksum.plim"), BOOT_IMAGES).encode()
    classes = {}
    for name in BOOT_FILES:
        data = boot.get(name)
        classes[name] = ("missing" if data is None else "new" if data == new[name] else
                         "old" if data == old_boot_files()[name] else "torn")
    return classes


def inside_commit(unit):
    marks = [line.split()[1] for line in event_log(unit) if line.split()[2:3] == [COMMIT_MARKER]]
    return bool(marks) and marks[-1] != "unlink"


def staging_complete(unit, staged_record):
    """What is missing of the staging at its final names on the volume ([] when it is complete)."""
    files = patch_files()
    roots = {"PlimUpgrade.tar": unpack_root_archive(files["hda1.tgz"]), "PlimUpgrade.tar.gz": files["hda1.tgz"]}
    missing = [] if any(unit.read_file("/volume1/" + name) == data for name, data in roots.items()) \
        else ["PlimUpgrade.tar or PlimUpgrade.tar.gz"]
    missing += [staged for source, staged in STAGED_BESIDE.items()
                if unit.read_file("/volume1/" + staged) != files[source]]
    if staged_record and verify(unit, "/volume1")[0] != 0:
        missing.append("checksum.plim")
    return missing


def check_boot_as_is(unit, staged_record, point, counts):
    """The boot partition as the killed run left it, as the boot loader would find it: every boot file
    whole, old or new; a new kernel beside an old ramdisk (or the reverse) only inside the commit; and
    no new boot file before the staging is complete on the volume. counts gathers the points where the
    kernel and ramdisk are of different releases ("mixed") and where a new boot file is beside an
    incomplete staging ("new_unstaged")."""
    classes = boot_classes(unit)
    torn = [name for name, c in classes.items() if c not in ("old", "new")]
    if torn:
        point.fail("a boot file torn or missing", ", ".join("%s=%s" % (n, classes[n]) for n in torn))
    if {classes["zImage"], classes["rd.gz"]} == {"old", "new"}:
        counts["mixed"] = counts.get("mixed", 0) + 1
        if not inside_commit(unit):
            point.fail("kernel and ramdisk of different releases outside the commit")
    if "new" in classes.values():
        missing = staging_complete(unit, staged_record)
        if missing:
            counts["new_unstaged"] = counts.get("new_unstaged", 0) + 1
            point.fail("a new boot file beside an incomplete staging", ", ".join(missing))


def report(figures, name, figure, points):
    """Records figures[name] = "S of T <figure>" (S the points without a problem, T all of them), prints
    it with the failing points grouped by what failed, and returns the assertion message listing them
    ("" when every point passed)."""
    failing = [p for p in points if p.problems]
    figures[name] = "%d of %d %s" % (len(points) - len(failing), len(points), figure)
    groups = {}
    for p in failing:
        for what, _ in p.problems:
            groups.setdefault(what, []).append(p.name())
    lines = ["%s: %s" % (name, figures[name])]
    lines += ["  %s: %s" % (what, ", ".join(names)) for what, names in groups.items()]
    print("\n" + "\n".join(lines))
    if not failing:
        return ""
    return "\n".join(lines + ["every failing point:"] + ["  " + p.describe() for p in failing])


def print_figures(request, title, figures):
    """Prints the module's figures past pytest's capture (at the end of a module fixture)."""
    capture = request.config.pluginmanager.getplugin("capturemanager")
    with capture.global_and_fixture_disabled():
        print("\n%s:" % title)
        for name, figure in figures.items():
            print("  %s: %s" % (name, figure))


def each_point(numbers, cut, check, log):
    """Cuts a fresh unit's run at every event of numbers with cut(n) -> (unit, Point) and checks it with
    check(unit, point); check returns False where the point does not apply. Returns the applicable
    points; log (the counting run's) names a point whose cut went wrong before it had a name."""
    points = []
    for n in numbers:
        unit = point = None
        try:
            unit, point = cut(n)
            if check(unit, point) is False:
                continue
        except Exception as exc:  # one point's trouble must not hide the others
            point = point or Point(log[n - 1])
            point.fail("%s: %s" % (type(exc).__name__, exc))
        finally:
            if unit is not None:
                unit.close()
        points.append(point)
    return points
