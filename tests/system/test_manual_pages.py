"""The manual pages render without a warning from the formatter, and read in 80 columns."""

import os
import re
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("page", ["docs/updater.8", "docs/apply-patch.8", "docs/updater-trial.1", "docs/mkpatch.1",
                                  "docs/make-sample-patch.1"])
def test_page_renders_without_warnings(page):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    env.pop("MAN_KEEP_FORMATTING", None)
    r = subprocess.run(["man", "--warnings", "-l", os.path.join(REPO, page)], capture_output=True, text=True,
                       env=env)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    text = re.sub(".\b", "", r.stdout)  # overstrikes, should the pager's formatting be kept
    assert [line for line in text.splitlines() if len(line) > 80] == []
