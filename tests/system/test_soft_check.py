"""The soft pre-update checks: updater -p as the update service runs it, with the texts of the
patch in the user's language, the reason file /tmp/customized_reason and the exit status."""

import os
import re

import pytest

from appliance import DEFAULT_VERSION

UPDATER = "/volume1/upd@te/updater"
PATCH = "/volume1/upd@te"
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

TEXTS = {
    "not_enough_version": "Please update to %s first (100% %d).",
    "incompatible_desc": "<b>Incompatible packages:</b><ul>",
    "never_support_desc": "<b>Packages never supported:</b><ul>",
    "full_volume_desc": "No volume has room for the update.",
    "confirm_continue": "Do you want to continue?",
}


def package_table():
    """[(identifier, display name)] of the program's unsupported-package table, in row order."""
    with open(os.path.join(REPO, "updater", "checks", "unsupported_packages.cpp")) as f:
        rows = re.findall(r'\{"([^"]+)", "([^"]+)"\}', f.read())
    assert len(rows) == 12
    return rows


PACKAGES = package_table()


def entry(row):
    return '<li style="list-style-position: inside;">%s</li>' % PACKAGES[row][1]


def strings_text(texts):
    return "".join("%s=%s\n" % item for item in texts.items())


def soft_unit(make_appliance, build="7321", major="6", minor="2", rows=(), texts=TEXTS,
              language="enu", **scenario):
    version = dict(DEFAULT_VERSION, buildnumber=build, majorversion=major, minorversion=minor)
    files = {"texts/%s/strings" % language: strings_text(texts)} if texts is not None else {}
    return make_appliance(patch={"files": files}, version=version,
                          packages=[PACKAGES[r][0] for r in rows], **scenario)


def updater_texts(unit):
    return [t.split(" ", 1)[1] for t in unit.syslog_texts(3) if t.startswith("updater_util:")]


def assert_nothing_else_changed(unit):
    # Only the reason file is written: no progress record, message or final log line.
    assert unit.progress() is None
    assert unit.message() is None
    assert unit.update_log() == ["Start of the update..."]


CLOSE = "<br>" + TEXTS["confirm_continue"]

CASES = {
    "too old": (dict(build="5564", major="5", minor="2", rows=(0,)), 62, "no",
                "Please update to KLS 5.2-5565 first (100% %d)."),
    "nothing to tell": (dict(build="5565", major="5", minor="2"), 0, "yes", ""),
    "one incompatible": (dict(rows=(4,)), 62, "yes",
                         TEXTS["incompatible_desc"] + entry(4) + "<br>" + CLOSE),
    "never supported only": (dict(rows=(11, 10)), 62, "yes",
                             TEXTS["never_support_desc"] + entry(10) + entry(11) + "<br>" + CLOSE),
    "both groups": (dict(rows=(10, 9, 0)), 62, "yes",
                    TEXTS["incompatible_desc"] + entry(0) + entry(9) + "<br>"
                    + TEXTS["never_support_desc"] + entry(10) + "<br>" + CLOSE),
    # Unlike the hard check, the volume is looked at on new builds too. The patch needs
    # 2 x 1024 KiB.
    "volume too small on build 8000": (dict(build="8000", volumes={"/volume1": 1500}), 62, "yes",
                                       TEXTS["full_volume_desc"] + "<br>" + CLOSE),
    "packages and small volume": (dict(rows=(2,), volumes={"/volume1": 1500,
                                                           "/volumeUSB1": 1024 * 1024}),
                                  62, "yes", TEXTS["incompatible_desc"] + entry(2) + "<br>"
                                  + TEXTS["full_volume_desc"] + "<br>" + CLOSE),
    "room only on a USB volume is no room": (dict(volumes={"/volume1": 2048,
                                                           "/volumeUSB1": 1024 * 1024}),
                                             62, "yes", TEXTS["full_volume_desc"] + "<br>" + CLOSE),
    "no closing text": (dict(rows=(1,), texts=dict(TEXTS, confirm_continue=None)), 62, "yes",
                        TEXTS["incompatible_desc"] + entry(1) + "<br><br>"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_reason_and_status(make_appliance, name):
    scenario, status, can_continue, reason = CASES[name]
    scenario = dict(scenario)
    texts = scenario.pop("texts", TEXTS)
    texts = {k: v for k, v in texts.items() if v is not None}
    unit = soft_unit(make_appliance, texts=texts, **scenario)
    r = unit.run([UPDATER, "-p"])
    assert r.returncode == status, updater_texts(unit)
    assert unit.reason() == {"can_continue": can_continue, "reason": reason}
    assert_nothing_else_changed(unit)
    logged = updater_texts(unit)
    if status == 62 and can_continue == "no":
        assert logged[-1] == "Version not enough"
    elif status == 62:
        assert logged[-1] == "Inform user or block update flow"


def test_run_from_the_patch_directory_with_another_language(make_appliance):
    unit = soft_unit(make_appliance, rows=(3,), language="deu",
                     texts=dict(TEXTS, incompatible_desc="Inkompatibel:",
                                confirm_continue="Fortfahren?"))
    r = unit.run(["./updater", "-p", "-l", "deu"], cwd=PATCH)
    assert r.returncode == 62, updater_texts(unit)
    assert unit.reason()["reason"] == "Inkompatibel:" + entry(3) + "<br><br>Fortfahren?"


def test_missing_strings_file(make_appliance):
    unit = soft_unit(make_appliance, rows=(0,), texts=None)
    unit.write_file("/tmp/customized_reason", "can_continue=yes\nreason=old\n")
    r = unit.run([UPDATER, "-p"])
    assert r.returncode == 62
    assert unit.reason() is None
    assert any(t.startswith("Failed to get strings! %s/texts/enu/strings[" % PATCH)
               for t in updater_texts(unit))
    assert_nothing_else_changed(unit)


def test_missing_key_is_logged_and_empty(make_appliance):
    unit = soft_unit(make_appliance, rows=(10,), texts=dict(confirm_continue="Go on?"))
    assert unit.run([UPDATER, "-p"]).returncode == 62
    assert unit.reason()["reason"] == entry(10) + "<br><br>Go on?"
    # Both headings are read once a package is listed.
    missing = [t for t in updater_texts(unit) if t.startswith("Failed to find key [0x2000 ")]
    assert len(missing) == 2


def test_planted_link_at_the_reason_file(make_appliance):
    unit = soft_unit(make_appliance, rows=(0,))
    unit.write_file("/etc/precious", "keep me\n")
    unit.sh("ln -s /etc/precious /tmp/customized_reason")
    assert unit.run([UPDATER, "-p"]).returncode == 62
    assert unit.read_text("/etc/precious") == "keep me\n"
    assert unit.sh("test -f /tmp/customized_reason && test ! -L /tmp/customized_reason").returncode == 0
    assert unit.reason()["can_continue"] == "yes"


def test_unreadable_patch_version(make_appliance):
    unit = soft_unit(make_appliance, rows=(0,))
    unit.sh("rm %s/VERSION" % PATCH)
    assert unit.run([UPDATER, "-p"]).returncode == 62
    assert unit.reason() is None
    texts = updater_texts(unit)
    assert texts[-2:] == ["Failed to get patch info, errorNum = 7", "soft check failed"]
