"""The trial's live progress: the updater's progress records as the producer watches them."""

import sys

PHASES = {"A": "checking the patch", "P": "writing the boot media", "C": "staging the archives",
          "R": "done", "S": "done"}


class Screen:
    """Progress as it comes: one rewritten line on a terminal, a line per change otherwise."""

    def __init__(self, out=sys.stdout):
        self.out = out
        self.tty = out.isatty()
        self.last = None

    def line(self, text):
        print(text, file=self.out, flush=True)

    def progress(self, record, elapsed):
        if record is None:
            return
        letter, value = record
        phase = PHASES.get(letter, "?")
        if value < 0:
            text = "[%s] %-22s failed (status %d)" % (letter, phase, -value)
        else:
            bar = "#" * (value // 5)
            text = "[%s] %-22s [%-20s] %3d%%" % (letter, phase, bar, value)
        text += "  %02d:%02d" % divmod(int(elapsed), 60)
        if self.tty:
            self.out.write("\r" + text)
            self.out.flush()
        elif record != self.last:
            self.line(text)
        self.last = record

    def done(self):
        if self.tty and self.last is not None:
            self.out.write("\n")
