"""The command line: start lines, usage, option errors, option order and the dispatch rules."""

import pytest

UPDATER = "/volume1/upd@te/updater"
USAGE = [
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to PlimUpgrade.tar, default to mv hda1.tgz to PlimUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
]


def texts_matching(unit, fragment):
    return [t for t in unit.syslog_texts() if fragment in t]


@pytest.fixture
def unit(make_appliance):
    return make_appliance(patch={})


def test_help_prints_usage_after_the_start_lines(unit):
    r = unit.run([UPDATER, "-h", "-z"])
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert len(lines) == 10 and lines[1:] == USAGE
    assert unit.syslog_texts()[0].startswith("updater:")
    assert unit.syslog_texts()[0].endswith(" Start of the updater...")
    assert unit.update_log() == ["Start of the update..."]
    assert unit.progress() is None


@pytest.mark.parametrize("argv, message", [
    (["-z"], "updater: invalid option [?]"),
    (["-v"], "updater: invalid option [?]"),
    (["-k", "middle"], "updater: invalid option for -k [pre/post]"),
    (["-k", "pre", "-k", "Post"], "updater: invalid option for -k [pre/post]"),
    (["-v", "/volume1/" + "x" * 31], "updater: invalid option [v]"),
    (["-a", "/" + "r" * 31], "updater: invalid option [a]"),
    (["-b", "/" + "d" * 255], "updater: invalid option [b]"),
])
def test_option_errors_end_with_A_minus_21(unit, argv, message):
    r = unit.run([UPDATER] + argv)
    assert r.returncode == 255
    assert unit.progress() == ("A", -21)
    assert texts_matching(unit, message), unit.syslog_texts()
    # Nothing else ran: no mode was dispatched.
    assert unit.update_log() == ["Start of the update..."]


def test_longest_volume_that_fits_is_accepted(unit):
    volume = "/" + "v" * 30   # 31 characters: the field's limit
    r = unit.run([UPDATER, "-d", volume])
    assert r.returncode == 255
    assert texts_matching(unit, "Bad parameters: is network install: 0")
    assert not texts_matching(unit, "invalid option")


def test_disk_check_outside_network_install_is_refused_before_recover_check(unit):
    r = unit.run([UPDATER, "-a", "/tmpRoot", "-d", "/volume1/upd@te"])
    assert r.returncode == 255
    assert texts_matching(unit, "Bad parameters: is network install: 0")
    assert not texts_matching(unit, "recover patch")
    assert unit.progress() is None


def test_options_after_bios_step_are_never_read(unit):
    too_long = "/" + "x" * 40
    r = unit.run([UPDATER, "-b", "/volume1/upd@te", "-v", too_long])
    assert r.returncode == 0, unit.syslog_texts()   # no bios.ROM: nothing to flash
    r = unit.run([UPDATER, "-v", too_long, "-b", "/volume1/upd@te"])
    assert r.returncode == 255


@pytest.mark.parametrize("option", ["-b", "-f"])
def test_step_from_a_directory_that_cannot_be_entered(unit, option):
    r = unit.run([UPDATER, option, "/volume1/missing"])
    assert r.returncode == 3
    assert texts_matching(unit, "fail to chdir, errno = 2, No such file or directory")
    assert unit.progress() is None


@pytest.mark.parametrize("order, entered", [
    (["-g", "-v", "/volume1"], True),    # the later -v wins over the eMMC volume of -g
    (["-v", "/volume1", "-g"], False),   # -g on eMMC moves the volume to /tmp
])
def test_group_update_on_emmc_model_uses_tmp_unless_a_volume_follows(make_appliance, order, entered):
    pliminfo = {"unique": "plim_x86_testbed", "os_name": "KLS", "support_emmc_boot": "yes"}
    unit = make_appliance(patch={"files": {"noflashupdate": ""}}, pliminfo=pliminfo,
                          files={"/usr/bin/updater": (open(_updater(), "rb").read(), 0o755)})
    unit.run(["updater"] + order, cwd="/")   # a bare name: the patch is "<volume>/upd@te"
    chdir_failed = texts_matching(unit, "fail to chdir")
    assert bool(chdir_failed) != entered, unit.syslog_texts()
    if not entered:
        assert unit.progress() == ("A", -3)


def _updater():
    from appliance import updater_binary
    return updater_binary()


@pytest.mark.parametrize("ncq_status", [0, 1])
def test_network_install_disables_ncq_and_ignores_soft_check(make_appliance, ncq_status):
    script = "#!/bin/sh\necho ran > /tmp/ncq.ran\nexit %d\n" % ncq_status
    unit = make_appliance(patch={}, network_install=True,
                          files={"/usr/plim/etc/rc.d/J30DisableNCQ.sh": (script, 0o755)})
    unit.run([UPDATER, "-p", "-k", "pre"])
    assert unit.read_text("/tmp/ncq.ran") == "ran\n"
    assert bool(texts_matching(unit, "Disable NCQ done")) == (ncq_status == 0)
    # Neither the soft check nor the hooks ran: the update itself did, and wrote its final record.
    assert not unit.exists("/tmp/customized_reason")
    assert unit.progress() is not None and unit.progress()[1] <= 0
    assert unit.update_log()[-1].startswith("Failed to accomplish the update!")


@pytest.mark.parametrize("order", [["pre", "post"], ["post", "pre"]])
def test_pre_and_post_given_together_run_only_the_pre_hooks(make_appliance, order):
    from appliance import DEFAULT_VERSION
    unit = make_appliance(patch={}, version=dict(DEFAULT_VERSION, buildnumber="7000"))
    unit.install_recorder("/usr/plim/bin/plimcccupgradeprepare", status=3)
    unit.write_ccc(runccc="yes")
    r = unit.run([UPDATER, "-k", order[0], "-k", order[1]])
    assert r.returncode == 58   # the cluster gate of the pre hooks refused
    assert unit.recorded_calls() == [["/usr/plim/bin/plimcccupgradeprepare"]]


def test_empty_language_keeps_the_default(make_appliance):
    from test_soft_check import TEXTS, soft_unit
    unit = soft_unit(make_appliance, rows=(4,))   # texts only under texts/enu
    r = unit.run([UPDATER, "-p", "-l", ""])
    assert r.returncode == 62
    assert unit.reason()["reason"].startswith(TEXTS["incompatible_desc"])
