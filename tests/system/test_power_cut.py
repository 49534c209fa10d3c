"""A power cut at any instant of an update must leave a boot partition the unit boots from: every crash
state of the partition's block log (tests/powercut) holds each boot file whole, old or new, both as the
boot loader reads it and after the next boot's fsck -p (or the manual check -p asks for); a new kernel beside an old ramdisk (or the
reverse) may last only for the commit step itself; and no new boot file is there before the staging on
the volume is complete, since the new system boots into what was staged.

Run with -m powercut; `python3 -m powercut` (from tests/) prints the same figures as a table."""

import pytest

from event_points import needs_preload
from tests.powercut.bootread import BOOT_FILES, NEW
from tests.powercut.scenarios import SCENARIOS, run_scenario

pytestmark = [pytest.mark.slow, pytest.mark.powercut]

# States in which the commit may show one image renamed and not the other.
MIXED_PAIR_STATES = 2
# Scenarios whose first run is cut by the kill-point library.
PRELOADED = {"kill_rerun"}


@pytest.mark.parametrize("scenario", [pytest.param(name, marks=[needs_preload] if name in PRELOADED else [])
                                      for name in SCENARIOS])
def test_every_crash_state_holds_whole_boot_files(scenario):
    outcome, ops, final = run_scenario(scenario)
    figures = outcome.figures
    print(figures, "staging complete after write", outcome.staged_at)
    assert figures.writes > 0 and figures.flushes > 0, "the device logged no update"
    assert outcome.last == {name: final for name in BOOT_FILES}
    # fsck_failed is a figure, not a bar: on ext2 every unlink (the obsolete files' removal, the images the
    # commit replaces) has cuts where fsck -p asks for a manual check; the files must be whole after it.
    assert (figures.raw_bad, figures.fsck_bad) == (0, 0), outcome.examples
    assert figures.raw_mixed <= MIXED_PAIR_STATES and figures.fsck_mixed <= MIXED_PAIR_STATES, outcome.examples
    if final == NEW:
        assert outcome.staged_at is not None, "the update ended without the staging complete on the volume"
    assert figures.new_unstaged == 0, outcome.examples
