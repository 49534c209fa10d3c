"""The hook modes: updater -k pre / -k post and their exit statuses."""

import pytest

from appliance import DEFAULT_VERSION

UPDATER = "/volume1/upd@te/updater"
PREPARE_OLD = "/usr/plim/bin/plimcccupgradeprepare"
TOOL = "/var/packages/Virtualization/target/bin/plimccctool"


def hook_texts(unit):
    return [t.split(" ", 1)[1] for t in unit.syslog_texts() if t.startswith("updater_hook:")]


@pytest.fixture
def unit(make_appliance):
    """An active cluster gate on an old build: the pre-hook has to prepare the cluster."""
    u = make_appliance(patch={}, version=dict(DEFAULT_VERSION, buildnumber="7000"))
    u.install_recorder(PREPARE_OLD, status=3)
    u.install_recorder(TOOL)
    u.write_ccc(runccc="yes")
    return u


def test_pre_mode_exits_with_the_gate_result(unit):
    r = unit.run([UPDATER, "-k", "pre"])
    assert r.returncode == 58
    assert unit.recorded_calls() == [[PREPARE_OLD]]
    assert hook_texts(unit) == ["failed to execute action: 0",
                                "upgrade flow is interruptted by hard type pre-hook, err=58"]
    # A short mode: no final progress record and no final update-log line.
    assert unit.progress() is None
    assert unit.update_log() == ["Start of the update..."]

    unit.set_recorder_status(PREPARE_OLD, 0)
    assert unit.run([UPDATER, "-k", "pre"]).returncode == 0
    assert unit.recorded_calls()[1:] == [[PREPARE_OLD], [TOOL, "--bootup-init-flag-remove"]]


def test_post_mode_runs_nothing_and_succeeds(unit):
    r = unit.run([UPDATER, "-k", "post"])
    assert r.returncode == 0
    assert unit.recorded_calls() == []
    assert hook_texts(unit) == []
    assert unit.progress() is None


def test_pre_mode_with_an_unreadable_build(unit):
    # The gate's row runs for any build, and then cannot decide without the installed version.
    unit.sh("rm /etc.defaults/VERSION")
    assert unit.run([UPDATER, "-k", "pre"]).returncode == 57
    assert "Failed to get buildnum from /etc.defaults/VERSION" in hook_texts(unit)
    assert unit.recorded_calls() == []


def test_hook_action_killed_by_a_signal_stops_the_update(unit):
    # The prepare program kills the hook's child process, which runs the gate.
    unit.write_file(PREPARE_OLD, "#!/bin/sh\nkill -KILL $PPID\nsleep 5\n", 0o755)
    r = unit.run([UPDATER, "-k", "pre"])
    assert r.returncode == 128 + 9
    assert "upgrade flow is interruptted by hard type pre-hook, err=137" in hook_texts(unit)
    assert "failed to execute action: 0" in hook_texts(unit)
