"""A process that a tool left behind holds nothing of the updater's: not its standard output and error
(an update service reading them to their end is not kept waiting), not the unit's run lock. The
flash tool itself is waited for without a time limit, with a line in the log every minute."""

import os
import re
import selectors
import time

import pytest

from appliance import DEFAULT_VERSION
from appliance.full_patch import PATCH_DIR, UPDATER, make_updatable_unit, patch_files
from test_concurrent_runs import BIOS_MODULE, GATE, HELD_TOOL, release, wait_for
from test_factory_bios import bios_unit, needs_probe
from test_hooks import PREPARE_OLD, TOOL as CCC_TOOL

DEADLINE = 120          # seconds for a run; only catches a hang
CLOSE_DEADLINE = 30     # after the updater ended, its streams close at once; this only catches a hang
LEFTOVERS = "/run/leftover.pids"
NCQ_SCRIPT = "/usr/plim/etc/rc.d/J30DisableNCQ.sh"
PROBE = "/usr/libexec/testbed/probe"
WAITING = re.compile(r"still waiting for the BIOS flash tool \((\d+) min\)")

# A tool that leaves a process behind, which keeps the standard streams it was given, and ends.
LEFTOVER = ("#!/bin/sh\n"
            "env -u LD_PRELOAD /bin/sleep 600 &\n"
            "echo $! >> " + LEFTOVERS + "\n"
            "exit 0\n")


def bios_alone(make_appliance):
    return bios_unit(make_appliance, tool=LEFTOVER), [UPDATER, "-b", PATCH_DIR], 0


def update_with_bios(make_appliance):
    extra = {"bios.ROM": b"rom", "platform.ini": b"[ini]", "H2OFFT-Lx64": (LEFTOVER.encode(), 0o755)}
    unit = make_updatable_unit(make_appliance, files=patch_files(extra=extra))
    unit.write_file(BIOS_MODULE, "ko")
    return unit, [UPDATER], 0


def update_with_boot_loader_script(make_appliance):
    unit = make_updatable_unit(make_appliance, files=patch_files(extra={"uboot_do_upd.sh": LEFTOVER.encode()}))
    return unit, [UPDATER], 0


def pre_hooks(make_appliance):
    unit = make_appliance(patch={}, version=dict(DEFAULT_VERSION, buildnumber="7000"))
    unit.write_file(PREPARE_OLD, LEFTOVER, 0o755)
    unit.install_recorder(CCC_TOOL)
    unit.write_ccc(runccc="yes")
    return unit, [UPDATER, "-k", "pre"], 0


def network_install(make_appliance):
    # The NCQ script runs before any mode of a network install; the recover check then fails.
    unit = make_appliance(patch={}, network_install=True, files={NCQ_SCRIPT: (LEFTOVER, 0o755)})
    return unit, [UPDATER, "-a", "/srv/disk"], 255


def read_to_end(proc, timeout):
    """Reads proc's stdout and stderr until both end; the names of those still open after timeout."""
    selector = selectors.DefaultSelector()
    for name, stream in (("stdout", proc.stdout), ("stderr", proc.stderr)):
        selector.register(stream, selectors.EVENT_READ, name)
    deadline = time.monotonic() + timeout
    while selector.get_map() and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=max(0.0, deadline - time.monotonic())):
            if not os.read(key.fd, 65536):
                selector.unregister(key.fileobj)
    still_open = sorted(key.data for key in selector.get_map().values())
    selector.close()
    return still_open


@pytest.mark.parametrize("setup", [bios_alone, update_with_bios, update_with_boot_loader_script, pre_hooks,
                                   network_install], ids=lambda f: f.__name__)
def test_a_process_left_by_a_tool_does_not_hold_the_output(make_appliance, setup):
    unit, argv, status = setup(make_appliance)
    proc = unit.start(argv)
    try:
        proc.wait(timeout=DEADLINE)
    except Exception:
        proc.kill()
        raise
    assert proc.returncode == status, unit.syslog_texts()
    leftovers = (unit.read_text(LEFTOVERS) or "").split()
    assert leftovers, "the tool did not run"
    assert unit.sh("kill -0 %s" % " ".join(leftovers)).returncode == 0, "the left process is gone"
    assert read_to_end(proc, CLOSE_DEADLINE) == [], "held open after the updater ended"


def test_a_process_left_by_the_flash_tool_does_not_keep_the_unit_locked(make_appliance):
    unit, argv, _ = bios_alone(make_appliance)
    assert unit.run(argv, timeout=DEADLINE).returncode == 0
    leftover = (unit.read_text(LEFTOVERS) or "").split()
    assert unit.sh("kill -0 %s" % " ".join(leftover)).returncode == 0, "the tool left nothing behind"
    r = unit.run(argv, timeout=DEADLINE)
    assert r.returncode == 0, unit.syslog_texts()


@needs_probe
def test_a_slow_flash_is_waited_for_and_reported(make_appliance):
    unit = bios_unit(make_appliance, tool=HELD_TOOL)
    unit.fs.mkfifo(GATE)

    def waiting():
        return [t.split(" ", 1)[1] for t in unit.syslog_texts(4) if "still waiting" in t]
    # The probe runs the BIOS step with its period shortened to 50 ms.
    proc = unit.start([PROBE, "bios-update", "50"], cwd=PATCH_DIR)
    wait_for(lambda: len(waiting()) >= 3 or proc.poll() is not None, "three periods of waiting", DEADLINE)
    assert proc.poll() is None, proc.stderr.read()
    release(unit)
    out, err = proc.communicate(timeout=DEADLINE)
    assert b"ret=0" in out.split(), err
    # One line a period, counted from the tool's start (a number is skipped only when a period is).
    counts = [int(WAITING.fullmatch(line).group(1)) for line in waiting()]
    assert counts[0] >= 1 and counts == sorted(set(counts)), waiting()
