"""Runs of the updater side by side on one unit: one update at a time (a second update, -b or -f
started meanwhile is refused with status 70 and touches nothing), the read-only modes beside it,
and no lock left behind by a run that was killed."""

import errno
import fcntl
import os
import re
import time

import pytest

from appliance.full_patch import (PATCH_DIR, UPDATER, boot_partition_verifies, make_updatable_unit, old_boot_files,
                                  patch_files, verify)
from test_recover_patch import sealed_copy
from test_soft_check import TEXTS, strings_text
from test_update_flow import DONE, FAILED, staged

BUSY = 70
RECORD = re.compile(r"[APCRS]:-?\d+:")
DEADLINE = 120                       # seconds; a run takes a few, this only catches a hang
LATECOMER_DEADLINE = 30              # a refused run ends at once; one let through waits on the held tool
TESTBED = "/run/testbed"
START = TESTBED + "/start"           # the barrier that lets runs go at one instant
GATE = TESTBED + "/gate"             # FIFO the held flash tool waits on
OPEN = TESTBED + "/open"             # with this file present the flash tool does not wait
TOOL_STARTED = TESTBED + "/tool.started"
PID_FILE = TESTBED + "/updater.pid"

# A BIOS flash in the patch whose tool waits for the test: a run holds still inside it.
HELD_TOOL = """#!/bin/sh
echo $$ >> %s
[ -e %s ] || read line < %s
exit 0
""" % (TOOL_STARTED, OPEN, GATE)
BIOS_FILES = {"bios.ROM": b"rom", "platform.ini": b"[ini]", "H2OFFT-Lx64": (HELD_TOOL.encode(), 0o755)}
BIOS_MODULE = "/lib/modules/phy_alloc_0810_x64.ko"

SOFT_CHECK_TEXTS = {"texts/enu/strings": strings_text(TEXTS)}

UPDATE = [UPDATER]
BIOS = [UPDATER, "-b", PATCH_DIR]
FACTORY = [UPDATER, "-f", PATCH_DIR]


def wait_for(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.02)


def finish(proc):
    try:
        proc.wait(timeout=DEADLINE)
    except Exception:
        proc.kill()
        raise
    return proc.returncode


def start_together(unit, *argvs):
    """Starts each argv in the unit; all of them wait at one barrier and are let go at once."""
    unit.write_file(START, "")
    fd = unit.fs.open(START, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        procs = [unit.start(["/bin/sh", "-c", 'touch %s.$$; flock -s %s true && exec "$@"' % (START, START),
                             "sh"] + argv) for argv in argvs]
        wait_for(lambda: len([n for n in unit.fs.listdir(TESTBED) if n.startswith("start.")]) == len(argvs),
                 "the runs to reach the barrier")
        time.sleep(0.1)    # from the marker file into the lock wait
    finally:
        os.close(fd)       # releases the barrier
    return procs


def watch_progress(unit, procs, step=lambda: None):
    """Every read of the progress file while procs run, from the first record on (a read that finds
    no file after that is recorded as None); step() is called between reads."""
    reads = []
    deadline = time.monotonic() + DEADLINE
    while any(p.poll() is None for p in procs):
        assert time.monotonic() < deadline, "runs still going"
        text = unit.read_text("/tmp/update.progress")
        if text is not None or reads:
            reads.append(text)
        step()
    return reads


def assert_well_formed(reads):
    assert reads, "no progress record seen while the runs went on"
    torn = [text for text in reads if text is None or not RECORD.match(text)]
    assert not torn, torn[:5]


def held_unit(make_appliance, extra=None):
    """An updatable unit whose patch carries the waiting BIOS flash (and extra files)."""
    unit = make_updatable_unit(make_appliance, files=patch_files(extra=dict(BIOS_FILES, **(extra or {}))))
    unit.write_file(BIOS_MODULE, "ko")
    unit.fs.mkfifo(GATE)
    return unit


def start_held(unit, argv):
    """Starts argv (its process id in PID_FILE) and returns once it waits inside the flash tool."""
    proc = unit.start(["/bin/sh", "-c", 'echo $$ > %s; exec "$@"' % PID_FILE, "sh"] + argv)
    wait_for(lambda: unit.exists(TOOL_STARTED) or proc.poll() is not None, "the flash tool to start")
    assert proc.poll() is None, proc.stderr.read()
    return proc


def release(unit):
    """Lets the waiting flash tool go on."""
    deadline = time.monotonic() + 30
    while True:
        try:
            fd = unit.fs.open(GATE, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as exc:
            if exc.errno != errno.ENXIO or time.monotonic() > deadline:
                raise
            time.sleep(0.02)     # the tool is still on its way to the read
    os.write(fd, b"go\n")
    os.close(fd)


def tool_runs(unit):
    return (unit.read_text(TOOL_STARTED) or "").split()


def refusals(unit):
    return unit.update_log().count(FAILED % BUSY)


def assert_completed(unit, status):
    assert status == 0, unit.syslog_texts()
    assert unit.progress() == ("R", 0)
    assert unit.update_log().count(DONE) == 1
    assert boot_partition_verifies(unit)
    assert verify(unit, "/volume1")[0] == 0
    assert unit.install_flag_level() == 0


@pytest.mark.parametrize("round", range(5))
def test_two_updates_started_together(make_appliance, round):
    unit = make_updatable_unit(make_appliance)
    procs = start_together(unit, UPDATE, UPDATE)
    reads = watch_progress(unit, procs)
    statuses = sorted(finish(p) for p in procs)
    assert statuses == [0, BUSY], unit.syslog_texts()
    assert_well_formed(reads)
    assert_completed(unit, 0)
    assert refusals(unit) == 1
    assert [line for line in unit.update_log() if line.startswith("Failed")] == [FAILED % BUSY]
    assert unit.message() is None


def test_update_beside_soft_checks(make_appliance):
    unit = make_updatable_unit(make_appliance, files=patch_files(extra=SOFT_CHECK_TEXTS))
    update, soft = start_together(unit, UPDATE, [UPDATER, "-p"])
    checks = [soft]

    def next_check():
        # Soft checks one after another for as long as the update runs.
        if checks[-1].poll() is not None:
            checks.append(unit.start([UPDATER, "-p"]))
    reads = watch_progress(unit, [update], next_check)
    assert [finish(check) for check in checks] == [0] * len(checks), unit.syslog_texts()
    assert_completed(unit, finish(update))
    assert_well_formed(reads)
    assert unit.reason() == {"can_continue": "yes", "reason": ""}
    assert refusals(unit) == 0


@pytest.mark.parametrize("holder", [UPDATE, BIOS], ids=["update", "bios"])
def test_latecomers_are_refused_and_touch_nothing(make_appliance, holder):
    unit = held_unit(make_appliance)
    proc = start_held(unit, holder)
    flag_writes = unit.install_flag_writes()
    boot = unit.boot_files(2)
    volume = unit.volume_files()
    for latecomer in (UPDATE, BIOS, FACTORY):
        r = unit.run(latecomer, timeout=LATECOMER_DEADLINE)
        assert r.returncode == BUSY, (latecomer, unit.syslog_texts())
        assert unit.progress() == ("A", -BUSY), latecomer
        assert unit.update_log()[-1] == FAILED % BUSY, (latecomer, unit.update_log())
    assert refusals(unit) == 3
    assert unit.install_flag_writes() == flag_writes      # no boot partition mounted
    assert unit.boot_files(2) == boot
    assert unit.volume_files() == volume
    assert unit.message() is None
    assert len(tool_runs(unit)) == 1
    assert len(unit.recorded_calls("/sbin/insmod")) == 1
    release(unit)
    status = finish(proc)
    if holder == UPDATE:
        assert_completed(unit, status)
    else:
        assert status == 0
        assert unit.boot_files(2) == old_boot_files()
        assert staged(unit) == []


def test_read_only_modes_run_beside_an_update(make_appliance):
    unit = held_unit(make_appliance, SOFT_CHECK_TEXTS)
    sealed_copy(unit)
    proc = start_held(unit, UPDATE)
    for argv in ([UPDATER, "-p"], [UPDATER, "-a", "/srv/disk"], [UPDATER, "-k", "pre"], [UPDATER, "-k", "post"],
                 [UPDATER, "-h"]):
        r = unit.run(argv, timeout=DEADLINE)
        assert r.returncode == 0, (argv, unit.syslog_texts())
    assert unit.reason() == {"can_continue": "yes", "reason": ""}
    release(unit)
    assert_completed(unit, finish(proc))
    assert refusals(unit) == 0


def test_a_killed_update_leaves_no_lock(make_appliance):
    unit = held_unit(make_appliance)
    proc = start_held(unit, UPDATE)
    assert unit.progress()[0] == "P"
    assert unit.sh("kill -KILL $(cat %s)" % PID_FILE).returncode == 0
    finish(proc)
    # A firmware flash is never cut short: the killed run's flash tool goes on, and keeps the unit
    # locked until it ends, so that no rerun flashes beside it.
    tool = tool_runs(unit)[0]
    assert unit.sh("kill -0 %s" % tool).returncode == 0
    assert unit.run(UPDATE, timeout=DEADLINE).returncode == BUSY
    release(unit)
    wait_for(lambda: unit.sh("kill -0 %s" % tool).returncode != 0, "the killed run's flash tool to end", 30)
    unit.write_file(OPEN, "")
    r = unit.run(UPDATE, timeout=DEADLINE)
    assert r.returncode != BUSY, unit.syslog_texts()
    assert refusals(unit) == 1