"""An update killed at every point, then run again: whatever the killed run left (mounts, children, the
install flag, a half-written boot partition or backup, staged archives), the next run must finish the
update, or with a failing verification roll back to the images that were there before the first run.

Before the rerun, the partition is read as the killed run left it, as the boot loader would find it
(check_boot_as_is): every boot file whole, kernel and ramdisk of one release but inside the install's
commit (at most MIXED_POINTS points per mode), and no new boot file before the staging on the volume is
complete at its final names.

The points are the run's events as the kill-point library numbers them (event_points.py): every program
start, every progress record, and each file the updater opens for writing (right after the open, after
its first write and after its close), removes, renames or makes a directory on the boot partition, the
system partition or a volume; at each, a fresh unit's run gets SIGKILL to the updater's main process.
"""

import pytest

from appliance.full_patch import fail_boot_verification, make_updatable_unit, old_boot_files
from event_points import (Point, check_boot_as_is, check_rerun, check_survivors, count_events, each_point,
                          event_count, event_log, needs_preload, point_of, print_figures, report, rerun,
                          rerun_failure, run_with_kill_points)

pytestmark = [pytest.mark.slow, needs_preload]

MODES = {"full": [], "decompress": ["-x"], "group": ["-g"], "small": ["-r", "/volume1"]}
# {test: "K of K kill points recover"}, printed at the end of the module.
FIGURES = {}
RECOVER = "kill points recover"
BOOT_AS_IS = "kill points leave a partition that boots as it is"
BACKUP_RECORD = "/volume1/plimb@ckup/.backup-complete"
# Points inside the commit where the boot files may be renamed one by one: between the kernel's and the
# ramdisk's rename.
MIXED_POINTS = 2


@pytest.fixture(scope="module", autouse=True)
def report_figures(request):
    yield
    print_figures(request, "kill points", FIGURES)


def kill_at(make_appliance, args, n, count):
    """A fresh unit whose run is killed at event n: (unit, Point)."""
    unit = make_updatable_unit(make_appliance)
    result = run_with_kill_points(unit, args, at=n)
    point = point_of(unit, n)
    if result.returncode != -9:
        # Killed at its last event, or short of events this time, the run may have completed.
        if not (result.returncode == 0 and (n == count or event_count(unit) < n)):
            point.fail("the killed run did not end by SIGKILL", "status %d" % result.returncode)
    check_survivors(unit, point)
    return unit, point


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


@pytest.mark.parametrize("mode", MODES)
def test_every_kill_point_recovers_on_the_next_run(make_appliance, mode):
    args = MODES[mode]
    count, log, staged_record = count_events(make_appliance, args)
    boot_points, counts = [], {}

    def check(unit, point):
        # The partition as the killed run left it, read before the rerun changes it.
        boot_point = Point(point.event)
        boot_point.context = point.context
        boot_points.append(boot_point)
        check_boot_as_is(unit, staged_record, boot_point, counts)
        check_rerun(unit, args, staged_record, point)

    points = each_point(range(1, count + 1), lambda n: kill_at(make_appliance, args, n, count), check, log)
    message = report(FIGURES, mode, RECOVER, points)
    boot_message = report(FIGURES, mode + ", boot as it is", BOOT_AS_IS, boot_points)
    FIGURES[mode + ", points with kernel and ramdisk of different releases"] = "%d (at most %d)" % (
        counts.get("mixed", 0), MIXED_POINTS)
    FIGURES[mode + ", points with a new boot file beside an incomplete staging"] = str(counts.get("new_unstaged", 0))
    assert not message, message
    assert not boot_message, boot_message
    assert counts.get("mixed", 0) <= MIXED_POINTS, "%d points with kernel and ramdisk of different releases" % (
        counts["mixed"])


def test_killed_full_update_then_failing_verification_restores_the_old_images(make_appliance):
    count, log, _ = count_events(make_appliance, [])

    def check(unit, point):
        # Killed once the update had committed, no rollback is owed to the images of before the first
        # run: those points do not apply. It commits where it drops the backup's record, just before its
        # success record (a backup left after that is stale for any later update).
        committed = any(line.split()[1:3] == ["unlink", BACKUP_RECORD] for line in event_log(unit))
        if committed or unit.progress() == ("R", 0):
            return False
        check_rollback_to_old_images(unit, point)
        return True

    points = each_point(range(1, count + 1), lambda n: kill_at(make_appliance, [], n, count), check, log)
    message = report(FIGURES, "full, failing verification", RECOVER, points)
    assert not message, message
