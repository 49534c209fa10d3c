"""The trial's live progress: the updater's progress records as the producer watches them."""

import os
import re
import sys

PHASES = {"A": "checking the patch", "P": "writing the boot media", "C": "staging the archives",
          "R": "done", "S": "done"}
# The record the updater leaves while it rereads and verifies the boot image partition (after each
# install round); only its log tells one round from the next.
VERIFYING = ("P", 60)
FAILED_ROUND = re.compile(r"failed to verify images, retry (\d+)")
PHASE_WIDTH = 22
BAR_WIDTH = 20
# A bar narrower than this tells nothing: the percentage stands alone.
BAR_MIN = 5
CLEAR_TO_END = "\x1b[K"
# A pipe has no width: the whole progress line, and the report at 80 columns.
PIPE_COLUMNS = 200
REPORT_COLUMNS = 80


def verification_round(syslog, rounds):
    """(round under way, rounds) from the updater's log lines so far: each failed round is logged before
    the next starts. None when the update verifies nothing (rounds 0)."""
    if not rounds:
        return None
    failed = [int(m.group(1)) for m in map(FAILED_ROUND.search, syslog) if m]
    return min(max(failed, default=-1) + 2, rounds), rounds


def fitted(letter, phase, value, clock, columns):
    """The progress line in at most columns characters: the bar gives way first, then the phase text."""
    head = "[%s] " % letter
    if value < 0:
        tail = " failed (status %d)  %s" % (-value, clock)
        room = columns - len(head) - len(tail)
        return (head + phase[:max(room, 0)] + tail)[:columns]
    tail = " %3d%%  %s" % (value, clock)
    room = columns - len(head) - len(tail)
    bar = min(BAR_WIDTH, room - len(phase) - 3)  # a blank and the brackets
    if bar < BAR_MIN:
        return (head + phase[:max(room, 0)] + tail)[:columns]
    phase = phase.ljust(min(PHASE_WIDTH, room - bar - 3))
    filled = value * bar // 100
    return head + phase + " [" + "#" * filled + " " * (bar - filled) + "]" + tail


class Screen:
    """Progress as it comes: one rewritten line on a terminal, a line per change otherwise."""

    def __init__(self, out=sys.stdout):
        self.out = out
        self.tty = out.isatty()
        self.last = None

    def columns(self):
        """The terminal's width (COLUMNS when set, as shutil.get_terminal_size takes it), or the report's
        80 columns when the output is not a terminal."""
        if not self.tty:
            return REPORT_COLUMNS
        try:
            size = os.get_terminal_size(self.out.fileno()).columns
        except (OSError, ValueError):
            size = REPORT_COLUMNS
        columns = os.environ.get("COLUMNS", "")
        return int(columns) if columns.isdigit() and int(columns) > 0 else size or REPORT_COLUMNS

    def line(self, text):
        print(text, file=self.out, flush=True)

    def progress(self, record, elapsed, verifying=None):
        """Shows a progress record; verifying is (round, rounds) while the boot partition is verified."""
        if record is None:
            return
        letter, value = record
        phase = PHASES.get(letter, "?")
        if letter in "RS" and value == 0:
            value = 100  # the update has been completed
        shown = record, None
        if record == VERIFYING and verifying:
            phase = "verifying, round %d of %d" % verifying
            shown = record, verifying
        clock = "%02d:%02d" % divmod(int(elapsed), 60)
        if self.tty:
            # One column is kept free: a line that fills the last one leaves the cursor on the next
            # line on some terminals, and every redraw would scroll.
            columns = self.columns() - 1
            self.out.write("\r" + fitted(letter, phase, value, clock, columns) + CLEAR_TO_END)
            self.out.flush()
        elif shown != self.last:
            self.line(fitted(letter, phase, value, clock, PIPE_COLUMNS))
        self.last = shown

    def done(self):
        if self.tty and self.last is not None:
            self.out.write("\n")
            self.out.flush()
