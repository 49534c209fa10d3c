"""The trial's live progress line (tools/trial_screen.py) as a terminal shows it: drawn in tmux windows of
60, 80 and 200 columns and read back with capture-pane; and as plain lines when the output is a pipe."""

import itertools
import json
import os
import re
import subprocess
import sys
import time

import pytest

from appliance import build_dir
from test_trial_run import trial_argv

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(REPO, "tools")
MAKE_PATCH = os.path.join(TOOLS, "make-sample-patch")

# Feeds the screen a recorded run: [letter, value, seconds elapsed, verification round or null].
DRIVER = """
import json, sys
sys.path.insert(0, sys.argv[1])
from trial_screen import Screen
screen = Screen()
records, finished = json.loads(sys.argv[2]), sys.argv[3] == "finished"
for letter, value, elapsed, verifying in records:
    screen.progress((letter, value), elapsed, tuple(verifying) if verifying else None)
if finished:
    screen.done()
"""

# What the trial reads off a unit while an update runs, each record as often as it is polled.
BEFORE_VERIFYING = [["A", 10, 0, None], ["P", 0, 0.4, None], ["P", 10, 0.5, None], ["P", 10, 0.6, None],
                    ["P", 30, 1, None], ["P", 40, 2, None]]
INSTALLED = BEFORE_VERIFYING + [
    ["P", 60, 3, [1, 5]], ["P", 60, 8, [1, 5]], ["P", 60, 9, [2, 5]], ["P", 60, 14, [2, 5]],
    ["P", 70, 14.5, None], ["P", 80, 15, None], ["P", 100, 16, None], ["C", 0, 16, None], ["C", 35, 20, None],
    ["C", 70, 25, None], ["C", 100, 30, None], ["R", 0, 31, None]]
VERIFYING = INSTALLED[:INSTALLED.index(["P", 60, 9, [2, 5]]) + 1]
ROLLED_BACK = BEFORE_VERIFYING + [["P", 60, 3 + 5 * (n - 1), [n, 5]] for n in range(1, 6)] + [["P", -21, 25, None]]
FAILED_LINE = "[P] writing the boot media failed (status 21)  00:25"
CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


class Tmux:
    """A tmux server of its own (a private socket) with one window of a given size."""

    def __init__(self, name):
        self.argv = ["tmux", "-L", name, "-f", "/dev/null"]

    def __call__(self, *args, timeout=30, env=None):
        return subprocess.run(self.argv + list(args), capture_output=True, text=True, check=True, timeout=timeout,
                              env=env).stdout

    def run(self, argv, columns, env=None):
        """Starts argv in a window of columns x 40; the pane stays open once the command has ended."""
        command = " ".join("'%s'" % a for a in argv)
        signal = " ".join(self.argv) + " wait-for -S finished"
        self("new-session", "-d", "-x", str(columns), "-y", "40", "%s; %s; exec cat" % (command, signal), env=env)

    def wait(self, timeout):
        """Until the command has ended."""
        self("wait-for", "finished", timeout=timeout)

    def lines(self):
        """Every line the pane shows or has scrolled off, a wrapped line as one."""
        text = self("capture-pane", "-p", "-J", "-S", "-", "-E", "-")
        return [line.rstrip() for line in text.splitlines()]

    def close(self):
        subprocess.run(self.argv + ["kill-server"], capture_output=True)


SERVERS = itertools.count()


@pytest.fixture
def tmux():
    # A server of its own per test: one being killed may still hold its socket when the next test starts.
    server = Tmux("trial-progress-%d-%d" % (os.getpid(), next(SERVERS)))
    yield server
    server.close()


def drive(records, finished=True):
    return [sys.executable, "-c", DRIVER, TOOLS, json.dumps(records), "finished" if finished else "running"]


def rounds_shown(lines):
    return re.findall(r"^\[P\] verifying, round (\d of \d) ", "\n".join(lines), re.M)


def progress_lines(lines):
    return [line for line in lines if re.match(r"\[[A-Z]\] ", line)]


@pytest.mark.parametrize("columns", [60, 80, 200])
@pytest.mark.parametrize("records, finished, shown", [
    (INSTALLED, True, re.compile(r"\[R\] done +\[#+\] 100%  00:31")),
    (VERIFYING, False, re.compile(r"\[P\] verifying, round 2 of 5 +\[#+ +\]  60%  00:09")),
    (ROLLED_BACK, True, re.compile(re.escape(FAILED_LINE))),
], ids=["installed", "verifying", "rolled-back"])
def test_the_line_fits_the_window_and_shows_the_state_without_remnants(tmux, columns, records, finished, shown):
    tmux.run(drive(records, finished), columns)
    tmux.wait(30)
    lines = tmux.lines()
    assert all(len(line) <= columns for line in lines), lines
    # One line rewritten in place: no scrolled or wrapped copies, nothing left of a longer line before.
    drawn = progress_lines(lines)
    assert len(drawn) == 1 and shown.fullmatch(drawn[0]), lines


def test_piped_output_is_a_plain_line_per_change():
    out = subprocess.run(drive(ROLLED_BACK), capture_output=True, text=True, check=True, timeout=30).stdout
    assert not CONTROL.search(out), repr(out)
    lines = out.splitlines()
    assert rounds_shown(lines) == ["%d of 5" % n for n in range(1, 6)]
    # The records polled twice are printed once; every line is a new state.
    assert len(lines) == len(ROLLED_BACK) - 1 and len(set(lines)) == len(lines), lines
    assert lines[-1] == FAILED_LINE


@pytest.fixture(scope="module")
def sample_patch(tmp_path_factory):
    directory = str(tmp_path_factory.mktemp("trial") / "patch")
    r = subprocess.run([MAKE_PATCH, directory, "--rootfs-mib", "2", "--updater",
                        os.path.join(build_dir(), "bin", "updater")], capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, UPDATER_BUILD_DIR=build_dir()))
    assert r.returncode == 0, r.stderr
    return directory


def test_a_real_trial_at_80_columns_shows_the_round_then_the_final_state(tmux, sample_patch):
    tmux.run(trial_argv() + [sample_patch, "--brief"], 80, env=dict(os.environ, UPDATER_BUILD_DIR=build_dir()))
    # The updater pauses before it verifies what it wrote: the round is on the screen meanwhile.
    seen = set()
    deadline = time.monotonic() + 300
    while not any(line.startswith("== verdict") for line in tmux.lines()) and time.monotonic() < deadline:
        seen.update(re.findall(r"verifying, round \d of \d", "\n".join(tmux.lines())))
        time.sleep(0.2)
    tmux.wait(300)
    lines = tmux.lines()
    assert seen == {"verifying, round 1 of 5"}, lines
    assert all(len(line) <= 80 for line in lines), lines
    drawn = progress_lines(lines)
    assert len(drawn) == 1 and re.fullmatch(r"\[R\] done +\[#{20}\] 100%  \d\d:\d\d", drawn[0]), lines
    assert "== verdict: INSTALLED: the update succeeded and everything verifies" in lines


@pytest.mark.parametrize("columns", [60, 120])
def test_a_real_trial_draws_its_report_at_the_terminals_width(tmux, sample_patch, columns):
    tmux.run(trial_argv() + [sample_patch, "--brief"], columns, env=dict(os.environ, UPDATER_BUILD_DIR=build_dir()))
    tmux.wait(300)
    lines = tmux.lines()
    assert "== verdict: INSTALLED: the update succeeded and everything verifies" in " ".join(
        " ".join(lines).split()), lines
    # Wrapped by the trial, not by the terminal: no line runs past the window, and a wide one is used.
    assert all(len(line) <= columns for line in lines), lines
    assert columns < 80 or any(len(line) > 80 for line in lines), lines


def test_a_real_trial_piped_prints_each_round_as_the_updater_reports_it(sample_patch):
    r = subprocess.run(trial_argv() + [sample_patch, "--brief", "--bad-boot-media"], capture_output=True, text=True,
                       timeout=300, env=dict(os.environ, UPDATER_BUILD_DIR=build_dir()))
    assert r.returncode == 21, r.stdout + r.stderr
    assert not CONTROL.search(r.stdout), repr(r.stdout)
    drawn = progress_lines(r.stdout.splitlines())
    assert rounds_shown(drawn) == ["%d of 5" % n for n in range(1, 6)]
    assert drawn[-1].startswith("[P] writing the boot media failed (status 21)  "), drawn
