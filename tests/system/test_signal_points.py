"""An update signalled with SIGTERM, SIGHUP or SIGINT at every progress record: the run must end by
itself through its failure path with a status of its own, 71, and a true final record, name the signal
in syslog and leave the unit consistent; then a rerun without the signal must finish the update.

Consistent: nothing mounted at /tmp/bootmnt, the install flag balanced, and the boot partition holding
either the images of before the run and nothing staged, or the patch's images, verifying, with the
staged archive and its record verifying beside them (new images without their root file system, or old
ones with a new root file system staged, would not make a working system at the next boot). Signalled
at or after its success record, the run may complete instead (status 0, R 0), with the new images.

The signals reach the run where the kill-point library (event_points.py) numbers its progress records:
sent to the updater's main process, and SIGINT once more to the updater's process group, as a Ctrl-C
in a terminal reaches the updater and the programs it started. One more run is signalled as the boot
image install starts and again at every later event: signals while the run ends must not cut it short.
"""

import pytest

from appliance.full_patch import (BOOT_IMAGES, boot_partition_verifies, make_updatable_unit, old_boot_files,
                                  patch_files, verify)
from event_points import (check_boot_lock_released, check_rerun, check_survivors, count_events, each_point,
                          event_log, needs_preload, point_of, print_figures, report, run_with_kill_points)

pytestmark = [pytest.mark.slow, needs_preload]

SIGNALLED = 71
FAILED = "Failed to accomplish the update! (errno = %d)" % SIGNALLED
PHASES = "APC"
# Name: (signal, to the updater's process group).
CASES = {"TERM": ("TERM", False), "HUP": ("HUP", False), "INT": ("INT", False), "INT to the group": ("INT", True)}
OLD_IMAGES = ("zImage", "rd.gz", "grub_cksum.plim", "checksum.plim")
STAGED_ARCHIVES = ("/volume1/PlimUpgrade.tar", "/volume1/PlimUpgrade.tar.gz")
# {case: "S of S signal points leave the unit consistent"}, printed at the end of the module.
FIGURES = {}
CONSISTENT = "signal points leave the unit consistent"
# The counting run of a full update, shared by the cases: (K, event log, staged record).
_COUNTED = []


@pytest.fixture(scope="module", autouse=True)
def report_figures(request):
    yield
    print_figures(request, "signal points", FIGURES)


def full_update_events(make_appliance):
    if not _COUNTED:
        _COUNTED.append(count_events(make_appliance, []))
    return _COUNTED[0]


def progress_points(log):
    """The event numbers of the progress records, and the first of the success record."""
    records = [(n, line.split()[2]) for n, line in enumerate(log, 1) if line.split()[1:2] == ["progress"]]
    return [n for n, _ in records], min(n for n, record in records if record == "R:0:")


def boot_state(unit, point):
    """"old" or "new" for a consistent boot partition and volume, else None with the problem noted."""
    boot = unit.boot_files(2)
    staged = [path for path in STAGED_ARCHIVES if unit.exists(path)]
    if all(boot.get(name) == old_boot_files()[name] for name in OLD_IMAGES):
        if staged:
            point.fail("old boot images with a new root file system staged", ", ".join(staged))
            return None
        return "old"
    new = patch_files()
    wrong = [name for name in BOOT_IMAGES if boot.get(name) != new[name]]
    if wrong:
        point.fail("boot partition holds neither the old images nor the new ones", ", ".join(
            "%s=%r" % (name, (boot.get(name) or b"<none>")[:12]) for name in wrong))
        return None
    if not boot_partition_verifies(unit):
        point.fail("new boot images that do not verify against their record")
        return None
    rc, text = verify(unit, "/volume1")
    if not staged or rc != 0:
        point.fail("new boot images without a verifying staged archive",
                   text.strip().splitlines()[0] if staged and text.strip() else "nothing staged")
        return None
    return "new"


def ended(returncode):
    return "killed by signal %d" % -returncode if returncode < 0 else "status %d" % returncode


def check_signalled_run(unit, result, point, signal, after_success):
    progress = unit.progress()
    completed = result.returncode == 0 and progress == ("R", 0)
    if completed and not after_success:
        point.fail("the signalled run completed as if no signal had come")
    if not completed:
        if result.returncode != SIGNALLED:
            point.fail("the signalled run did not end with status %d" % SIGNALLED, ended(result.returncode))
        letter = point.event.split()[2][0] if point.event.split()[1:2] == ["progress"] else "A"
        if progress is None or progress[0] not in PHASES or progress[1] != -SIGNALLED:
            point.fail("final record is not a failing letter with -%d" % SIGNALLED, repr(progress))
        elif letter in PHASES and PHASES.index(progress[0]) < PHASES.index(letter):
            point.fail("final record names a phase before the one signalled", "%s:%d" % progress)
        log = unit.update_log()
        if log[-1:] != [FAILED]:
            point.fail("update log does not end with the failure line", repr(log[-1:]))
        if not any("SIG" + signal in text for text in unit.syslog_texts()):
            point.fail("syslog does not name SIG" + signal)
    check_boot_lock_released(unit, point)
    if boot_state(unit, point) == "old" and completed:
        point.fail("a completed run left the old boot images")


def signal_at(make_appliance, n, signal, group, after_success, again=False):
    """A fresh unit whose run gets the signal at event n (and at every later one when again), checked
    as it ended: (unit, Point)."""
    unit = make_updatable_unit(make_appliance)
    result = run_with_kill_points(unit, [], at="%d-" % n if again else n, signal=signal, group=group)
    point = point_of(unit, n)
    check_signalled_run(unit, result, point, signal, after_success)
    check_survivors(unit, point)
    return unit, point


@pytest.mark.parametrize("case", CASES)
def test_every_signal_point_ends_the_run_consistently(make_appliance, case):
    signal, group = CASES[case]
    _, log, staged_record = full_update_events(make_appliance)
    numbers, success = progress_points(log)
    points = each_point(numbers,
                        lambda n: signal_at(make_appliance, n, signal, group, n >= success),
                        lambda unit, point: check_rerun(unit, [], staged_record, point), log)
    message = report(FIGURES, case, CONSISTENT, points)
    assert not message, message


def test_signals_while_the_run_ends_do_not_cut_the_ending_short(make_appliance):
    # Signalled as the install starts, the run defers the signal past the install and its verification
    # and then rolls back: the ending (restore copies, unmount, final record) gets the signal at each of
    # its events.
    _, log, staged_record = full_update_events(make_appliance)
    n = next(n for n, line in enumerate(log, 1) if line.split()[1:] == ["progress", "P:40:"])
    unit, point = signal_at(make_appliance, n, "TERM", False, False, again=True)
    try:
        repeated = [line for line in event_log(unit)[n:] if line.endswith(" TERM")]
        if not repeated:
            point.fail("no second signal reached the run")
        check_rerun(unit, [], staged_record, point)
    finally:
        unit.close()
    message = report(FIGURES, "TERM again at every later event", CONSISTENT, [point])
    assert not message, message
