"""The cluster compatibility gate, run as the hard pre-hook (updater -k pre), with recorders standing
in for the cluster programs."""

import pytest

from appliance import DEFAULT_VERSION

UPDATER = "/volume1/upd@te/updater"
PREPARE_OLD = "/usr/plim/bin/plimcccupgradeprepare"
PREPARE = "/var/packages/Virtualization/target/bin/plimcccupgradeprepare"
GUEST = "/var/packages/Virtualization/target/bin/plimcccguest"
TOOL = "/var/packages/Virtualization/target/bin/plimccctool"
FORCE = "/tmp/.ccc.force.incompatible.upgrade"
OVERRIDE = "/tmp/ccc.compatibility.record.overwrite.qc"

GUEST_CALLS = [[GUEST, "-S"], [TOOL, "--bootup-init-flag-remove"]]


def prepare_calls(prepare=PREPARE):
    return [[prepare], [TOOL, "--bootup-init-flag-remove"]]


def ccc_texts(unit):
    """The gate's own syslog texts without the "ccc:<line> " prefix."""
    return [t.split(" ", 1)[1] for t in unit.syslog_texts() if t.startswith("ccc:")]


@pytest.fixture
def make_unit(make_appliance):
    """A unit at the given installed build, with every cluster program recorded."""

    def make(build=7400, smallfix=0, runccc="yes", statuses=None, **ccc):
        version = dict(DEFAULT_VERSION, buildnumber=str(build), smallfixnumber=str(smallfix))
        unit = make_appliance(patch={}, version=version)
        for program in (PREPARE_OLD, PREPARE, GUEST, TOOL):
            unit.install_recorder(program, status=(statuses or {}).get(program, 0))
        if runccc is not None:
            unit.write_ccc(runccc=runccc, **ccc)
        return unit

    return make


def pre_hook(unit):
    return unit.run([UPDATER, "-k", "pre"]).returncode


@pytest.mark.parametrize("runccc, active", [("YES", True), ("yes", True), (None, False), ("no", False)])
def test_gate_runs_only_when_the_tooling_is_active(make_unit, runccc, active):
    unit = make_unit(build=7000, runccc=runccc)
    assert pre_hook(unit) == 0
    if active:
        assert unit.recorded_calls() == prepare_calls(PREPARE_OLD)
        assert "CCC host upgrade preparing..." in ccc_texts(unit)
    else:
        assert unit.recorded_calls() == []
        assert ccc_texts(unit) == []


@pytest.mark.parametrize("build, smallfix, override, compatible", [
    (7333, 0, None, True),
    (7332, 0, None, False),
    (8000, 1, {"vernum_compatible": "8000", "critnum_compatible": "2"}, False),
    (8000, 2, {"vernum_compatible": "8000", "critnum_compatible": "2"}, True),
    (7333, 0, {"vernum_compatible": "9000"}, True),   # without critnum: the default record
])
def test_compatibility_decides_between_prepare_and_guest_shutdown(make_unit, build, smallfix,
                                                                   override, compatible):
    unit = make_unit(build=build, smallfix=smallfix, override=override)
    assert pre_hook(unit) == 0
    texts = ccc_texts(unit)
    if compatible:
        assert unit.recorded_calls() == GUEST_CALLS
        assert "New version KLS is compatible with current cluster" in texts
        assert "Start to shutdown guests before upgrading" in texts
    else:
        assert unit.recorded_calls() == prepare_calls()
        assert "New version KLS is INCOMPATIBLE" in texts
        assert "CCC upgrade prepare result[0]" in texts
    used = [t for t in texts if t.startswith("use compatibility.record.overwrite.qc")]
    if override and "critnum_compatible" in override:
        assert used == ["use compatibility.record.overwrite.qc 8000:2"]
    else:
        assert used == []


def test_force_marker_takes_the_incompatible_path(make_unit):
    unit = make_unit(build=7400, force_incompatible=True)
    assert pre_hook(unit) == 0
    assert unit.recorded_calls() == prepare_calls()


def test_files_planted_in_tmp_by_another_user_are_ignored(make_unit):
    unit = make_unit(build=7400, force_incompatible=True,
                     override={"vernum_compatible": "9000", "critnum_compatible": "0"})
    assert unit.sh("chown 65534:65534 %s %s" % (FORCE, OVERRIDE)).returncode == 0
    assert pre_hook(unit) == 0
    assert unit.recorded_calls() == GUEST_CALLS
    # A link to a file of ours counts no more than another user's file.
    unit.sh("rm -f %s; ln -s /etc.defaults/VERSION %s" % (FORCE, FORCE))
    assert pre_hook(unit) == 0
    assert unit.recorded_calls() == GUEST_CALLS * 2


@pytest.mark.parametrize("build, prepare", [(7144, PREPARE_OLD), (7145, PREPARE)])
def test_prepare_program_location_follows_the_installed_build(make_unit, build, prepare):
    unit = make_unit(build=build, force_incompatible=True)
    assert pre_hook(unit) == 0
    assert unit.recorded_calls() == prepare_calls(prepare)


@pytest.mark.parametrize("status, code", [(1, 0), (2, 56), (3, 58), (9, 57)])
def test_prepare_exit_status_becomes_the_result(make_unit, status, code):
    unit = make_unit(build=7000, statuses={PREPARE_OLD: status})
    assert pre_hook(unit) == code
    # The cluster tool runs only after a successful preparation.
    assert unit.recorded_calls() == [[PREPARE_OLD]]
    assert "CCC upgrade prepare result[%d]" % status in ccc_texts(unit)
    if code:
        assert any("upgrade flow is interruptted by hard type pre-hook, err=%d" % code in t
                   for t in unit.syslog_texts())


def test_missing_prepare_program_stops_the_update(make_unit):
    unit = make_unit(build=7000)
    unit.sh("rm %s" % PREPARE_OLD)
    assert pre_hook(unit) == 57
    assert "Failed to exec %s, file not exist" % PREPARE_OLD in ccc_texts(unit)
    assert unit.recorded_calls() == []


def test_incompatible_upgrading_marker_runs_nothing(make_unit):
    unit = make_unit(build=7000, incompatible_upgrading=True, force_incompatible=True)
    assert pre_hook(unit) == 0
    assert unit.recorded_calls() == []
    assert "Cluster is already under incompatible upgrading..." in ccc_texts(unit)


def test_missing_guest_programs_are_only_logged(make_unit):
    unit = make_unit(build=7400)
    unit.sh("rm %s %s" % (GUEST, TOOL))
    assert pre_hook(unit) == 0
    assert "Failed to exec %s, file not exist" % GUEST in ccc_texts(unit)
    assert unit.recorded_calls() == []
