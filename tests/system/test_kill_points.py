"""An update killed at every point, then run again: whatever the killed run left (mounts, children, the
install flag, a half-written boot partition or backup, staged archives), the next run must finish the
update, or with a failing verification roll back to the images that were there before the first run.

The points are the run's events as the kill-point library (tests/preload/killpoint.cpp) numbers them:
every program start (fork) and every progress record. A counting run on a fresh unit gives their number K
and their log; then each point n in 1..K gets a fresh unit whose run is killed (SIGKILL to the updater's
main process) at event n. The number of points is only known once the counting run is done, so each mode
is one test that goes through all its points and lists every failing one, grouped by what failed.
"""

import time

import pytest

from appliance import KILLPOINT_LIB
from full_patch import (BOOT_IMAGES, UPDATER, boot_partition_verifies, fail_boot_verification,
                        make_updatable_unit, old_boot_files, patch_files, verify)

pytestmark = pytest.mark.slow

COUNTER = "/run/killpoint.count"
LOG = "/run/killpoint.log"
MODES = {"full": [], "decompress": ["-x"], "group": ["-g"], "small": ["-r", "/volume1"]}
# How long the processes of a killed run may take to go away.
SURVIVOR_WAIT = 10.0
# {test: "K of K kill points recover"}, printed at the end of the module.
FIGURES = {}


@pytest.fixture(scope="module", autouse=True)
def report_figures(request):
    yield
    capture = request.config.pluginmanager.getplugin("capturemanager")
    with capture.global_and_fixture_disabled():
        print("\nkill points:")
        for name, figure in FIGURES.items():
            print("  %s: %s" % (name, figure))


def run_with_kill_points(unit, args, at=None):
    env = {"KILLPOINT_COUNTER": COUNTER, "KILLPOINT_LOG": LOG}
    if at is not None:
        env["KILLPOINT_AT"] = str(at)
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
    """The processes of the killed run still alive after SURVIVOR_WAIT seconds."""
    deadline = time.monotonic() + SURVIVOR_WAIT
    left = unit_processes(unit)
    while left and time.monotonic() < deadline:
        time.sleep(0.05)
        left = unit_processes(unit)
    return left


class Point:
    """One kill point: the event it hit, and its problems as (what failed, details)."""

    def __init__(self, event):
        self.event, self.context, self.problems = event, "", []

    def fail(self, what, details=""):
        self.problems.append((what, details))

    def name(self):
        return "#" + self.event

    def describe(self):
        return "%s (after %r): %s" % (self.name(), self.context, "; ".join(
            what + (" (%s)" % details if details else "") for what, details in self.problems))


def kill_at(make_appliance, args, n, count):
    """A fresh unit whose run is killed at event n: (unit, Point)."""
    unit = make_updatable_unit(make_appliance)
    result = run_with_kill_points(unit, args, at=n)
    log = event_log(unit)
    # The kill run's own log names the event: the processes of a run may take turns in another order
    # than in the counting run.
    point = Point(log[n - 1] if len(log) >= n else "%d not reached (%d events)" % (n, len(log)))
    texts = unit.syslog_texts()
    point.context = texts[-1].strip() if texts else ""
    if result.returncode != -9:
        # Killed at its last event, or short of events this time, the run may have completed.
        if not (result.returncode == 0 and (n == count or event_count(unit) < n)):
            point.fail("the killed run did not end by SIGKILL", "status %d" % result.returncode)
    left = survivors(unit)
    if left:
        point.fail("processes of the run still alive %.0f s after the kill" % SURVIVOR_WAIT,
                   ", ".join("%d %s" % item for item in sorted(left.items())))
    return unit, point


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
    if bootmnt_mounted(unit):
        point.fail("a file system is still mounted at /tmp/bootmnt")
    level = unit.install_flag_level()
    if level != 0:
        point.fail("install flag not balanced", "level %d, writes %s" % (level, unit.install_flag_writes()))
    if staged_record:
        rc, report = verify(unit, "/volume1")
        if rc != 0:
            point.fail("staged archive's record does not verify", report.strip().splitlines()[0])


def check_rollback_to_old_images(unit, point):
    """With every verification failing, the rerun must put back the images of before the first run."""
    fail_boot_verification(unit, 5)
    result = rerun(unit, [])
    if result.returncode != 21 or unit.progress() != ("P", -21):
        point.fail(rerun_failure(unit, result))
    boot = unit.boot_files(2)
    wrong = [name for name in ("zImage", "rd.gz", "grub_cksum.plim", "checksum.plim")
             if boot.get(name) != old_boot_files()[name]]
    if wrong:
        point.fail("boot partition does not hold the old images",
                   ", ".join("%s=%r" % (name, (boot.get(name) or b"<none>")[:12]) for name in wrong))


def report(name, points, total):
    """Records and prints the figure and the failing points grouped by what failed; returns the
    assertion message listing them ("" when every point recovered)."""
    failing = [p for p in points if p.problems]
    FIGURES[name] = "%d of %d kill points recover" % (total - len(failing), total)
    groups = {}
    for p in failing:
        for what, _ in p.problems:
            groups.setdefault(what, []).append(p.name())
    lines = ["%s: %s" % (name, FIGURES[name])]
    lines += ["  %s: %s" % (what, ", ".join(names)) for what, names in groups.items()]
    print("\n" + "\n".join(lines))
    if not failing:
        return ""
    return "\n".join(lines + ["every failing point:"] + ["  " + p.describe() for p in failing])


def each_point(make_appliance, args, count, log, check):
    """Kills a fresh unit's run at every point 1..count and checks it with check(unit, point);
    check returns False where the point does not apply. Returns the applicable points."""
    points = []
    for n in range(1, count + 1):
        unit = point = None
        try:
            unit, point = kill_at(make_appliance, args, n, count)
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


@pytest.mark.parametrize("mode", MODES)
def test_every_kill_point_recovers_on_the_next_run(make_appliance, mode):
    args = MODES[mode]
    count, log, staged_record = count_events(make_appliance, args)
    points = each_point(make_appliance, args, count, log,
                        lambda unit, point: check_rerun(unit, args, staged_record, point))
    message = report(mode, points, count)
    assert not message, message


def test_killed_full_update_then_failing_verification_restores_the_old_images(make_appliance):
    count, log, _ = count_events(make_appliance, [])

    def check(unit, point):
        # Killed after the run's first success record, the update had completed: the images of before
        # the first run are rightly gone and no rollback is owed to them. Those points do not apply.
        if unit.progress() == ("R", 0):
            return False
        check_rollback_to_old_images(unit, point)
        return True

    points = each_point(make_appliance, [], count, log, check)
    message = report("full, failing verification", points, len(points))
    assert not message, message
