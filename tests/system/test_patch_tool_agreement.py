"""The patch tool and the updater agree: on each patch of tests/data/patch_agreement.txt the updater,
run in the simulated appliance, gives the verdict the table gives, and so does `mkpatch verify` on the
very same directory (the unit tests hold the patch tool to the table outside the appliance)."""

import os
import re

import pytest

from appliance import DEFAULT_PLIMINFO
from appliance.full_patch import (BOOT_IMAGES, PATCH_DIR, UPDATER, boot_partition_verifies, make_updatable_unit,
                                  patch_files, seal, verify_patch)
from test_hostile_patches import BOUND, old_images, record_line, traversal_line

CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "data", "patch_agreement.txt")
RECORD = PATCH_DIR + "/checksum.plim"
EMMC = dict(DEFAULT_PLIMINFO, support_emmc_boot="yes")
# The line that follows each failed verification round: the record line, its path and the reason.
REASON = re.compile(r"^PLIMBootVerifyPatch\(\d+\): /tmp/bootmnt/checksum\.plim: line \d+ \(\S+\): .+ \[0x[0-9A-F]{4}\]$")


def read_cases():
    """pytest params (model, verdict, [[change, args...], ...]) with the case as id."""
    cases = []
    with open(CASES) as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            case, model, verdict, *rest = line.split(None, 3)
            changes = [step.split() for step in rest[0].split(";")] if rest else []
            cases.append(pytest.param(model, verdict, changes, id=case))
    return cases


def replace_line(unit, name, line):
    text = unit.read_text(RECORD)
    unit.write_file(RECORD, text.replace(record_line(text, name), line))


def link(unit, name):
    path = PATCH_DIR + "/" + name
    unit.write_file(path + ".target", unit.read_file(path))
    target = name + ".target"
    unit.fs.symlink(target, path)
    replace_line(unit, name, "0 %d %s %d 0\n" % (len(target), name, len(target)))


def fifo(unit, name):
    unit.fs.mkfifo(PATCH_DIR + "/" + name)
    replace_line(unit, name, "0 0 %s 51 1824\n" % name)


CHANGES = {
    "write": lambda unit, name: unit.write_file(PATCH_DIR + "/" + name, name + "\n"),
    "seal": seal,
    "remove": lambda unit, name: unit.fs.remove(PATCH_DIR + "/" + name),
    "drop": lambda unit, name: replace_line(unit, name, ""),
    "traverse": lambda unit, name: replace_line(unit, name, traversal_line(unit.read_text(RECORD), name)),
    "link": link,
    "fifo": fifo,
}


def verification_reasons(unit):
    """What the log says after each failed verification round of the boot partition."""
    texts = unit.syslog_texts()
    return [texts[i + 1] for i, text in enumerate(texts[:-1]) if text.endswith("fail to copy checksum file.")]


@pytest.mark.parametrize("model, verdict, changes", read_cases())
def test_patch_tool_and_updater_agree(make_appliance, model, verdict, changes):
    unit = make_updatable_unit(make_appliance, pliminfo=EMMC if model == "emmc" else DEFAULT_PLIMINFO)
    for change, *args in changes:
        CHANGES[change](unit, *args)
    status, report = verify_patch(unit, emmc_boot=model == "emmc")
    result = unit.run([UPDATER], timeout=BOUND)
    letter, value = unit.progress()
    failures = [t for t in unit.syslog_texts(3) if "fail" in t.lower() or "lake" in t.lower()][-6:]

    assert status == {"pass": 0, "refuse": 1}[verdict], report
    if verdict == "pass":
        assert (result.returncode, letter, value) == (0, "R", 0), failures
        boot = unit.boot_files(2)
        assert all(boot[name] == patch_files()[name] for name in BOOT_IMAGES)
        assert boot_partition_verifies(unit)
    else:
        assert result.returncode != 0 and letter not in "RS" and value == -result.returncode, failures
        assert unit.boot_files(2) == old_images(letter != "A")
    assert unit.install_flag_level() == 0
    reasons = verification_reasons(unit)
    assert all(REASON.match(r) for r in reasons), reasons
    if result.returncode == 21:   # refused by the verification of the boot partition
        assert reasons
