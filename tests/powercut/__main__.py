"""python3 -m powercut [SCENARIO...] [--loop direct|buffered] [--seed N]

Runs each scenario (default: all) in the simulated appliance with its boot partition on the logging
block device and prints the crash-state table. Needs root and a build (UPDATER_BUILD_DIR or build/).
"""

import argparse

from .scenarios import SCENARIOS, run_scenario

COLUMNS = ("scenario", "fs", "writes", "flushes", "states", "images", "raw_bad", "raw_mixed", "fsck_bad",
           "fsck_mixed", "fsck_failed", "new_unstaged")


def main():
    parser = argparse.ArgumentParser(prog="python3 -m powercut", description=__doc__.split("\n\n")[1])
    parser.add_argument("scenarios", nargs="*", metavar="SCENARIO", help="one of: " + ", ".join(SCENARIOS))
    parser.add_argument("--loop", default="direct", choices=("direct", "buffered"))
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    unknown = set(args.scenarios) - set(SCENARIOS)
    if unknown:
        parser.error("unknown scenario: " + ", ".join(sorted(unknown)))
    rows = []
    for name in args.scenarios or list(SCENARIOS):
        outcome, _, _ = run_scenario(name, mode=args.loop, seed=args.seed)
        rows.append(outcome.figures)
        print("%s: staging complete %s" % (name, "never" if outcome.staged_at is None else
                                             "after write %d of %d" % (outcome.staged_at, outcome.figures.writes)),
              flush=True)
        for kind, (label, classes) in sorted(outcome.examples.items()):
            print("%s %s: first at %s: %s" % (name, kind, label, ", ".join("%s=%s" % kv for kv in classes.items())),
                  flush=True)
    print("| " + " | ".join(COLUMNS) + " |")
    print("|" + "---|" * len(COLUMNS))
    for row in rows:
        print("| " + " | ".join(str(v) for v in row) + " |")


if __name__ == "__main__":
    main()
