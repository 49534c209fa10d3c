"""Update scenarios run in the simulated appliance on a logged boot partition, and the crash-state
figures of their logs."""

import contextlib
from typing import NamedTuple

from appliance import Appliance
from appliance.blocklog_records import read_log
from full_patch import (BOOT_IMAGES, PATCH_DIR, UPDATER, fail_boot_verification, old_boot_files, patch_files,
                        patch_scenario, record_lines_for, seal)

from .bootread import BAD, NEW, OLD, Reader
from .states import CrashState, crash_states, images

# name: (updater arguments, set-up of the unit before the run, exit status, what the partition ends with)
SCENARIOS = {
    "full": ([], None, 0, NEW),
    # Every verification of the boot partition fails: the run restores the old images.
    "rollback": ([], lambda unit: fail_boot_verification(unit, 5), 21, OLD),
    "decompress": (["-x"], None, 0, NEW),
}


class Figures(NamedTuple):
    scenario: str
    fs: str
    writes: int
    flushes: int
    states: int
    images: int          # distinct images among the states
    raw_bad: int         # states with a torn, empty or missing boot file, read raw
    raw_mixed: int       # states with a new kernel and an old ramdisk, or the reverse, read raw
    fsck_bad: int        # the same after fsck -p
    fsck_mixed: int
    fsck_failed: int     # states fsck -p could not repair (exit status 4 or more)


class Outcome(NamedTuple):
    figures: Figures
    examples: dict       # {"raw_bad" | ...: (state label, {name: class})}, the first state of each kind
    last: dict           # {name: class} with every write applied, read raw


def mixed(classes):
    return {classes["zImage"], classes["rd.gz"]} == {OLD, NEW}


def references(unit):
    """({name: bytes} before the update, {name: bytes} the patch installs) of the boot files."""
    record = unit.read_text(PATCH_DIR + "/checksum.plim")
    new = {n: patch_files()[n] for n in BOOT_IMAGES}
    new["checksum.plim"] = record_lines_for(record, BOOT_IMAGES).encode()
    old = {n: old_boot_files()[n] for n in BOOT_IMAGES + ("checksum.plim",)}
    return old, new


@contextlib.contextmanager
def logged_unit(fs="ext2", mode="direct"):
    """An updatable unit whose boot partition is on the logging block device."""
    with Appliance(patch=patch_scenario(), boot2={"fs": fs, "files": old_boot_files(), "block_log": mode}) as unit:
        seal(unit)
        yield unit


def run_scenario(name, fs="ext2", mode="direct", seed=0):
    """Runs a scenario and reads its crash states: (Outcome, the operations of the log, the class every
    boot file must end with). The updater mounts the partition as ext2: fs may be ext2 or ext3."""
    args, prepare, status, final = SCENARIOS[name]
    with logged_unit(fs, mode) as unit:
        if prepare:
            prepare(unit)
        result = unit.run([UPDATER] + args)
        if result.returncode != status:
            raise RuntimeError("%s: the updater ended with %d, not %d: %s" % (
                name, result.returncode, status, "\n".join(unit.syslog_texts()[-10:])))
        base, log = unit.block_log("plimboot2")
        old, new = references(unit)
    ops = read_log(log)
    outcome = evaluate(name, fs, base, ops, old, new, seed)
    return outcome, ops, final


def evaluate(name, fs, base, ops, old, new, seed=0):
    states = crash_states(ops, seed)
    counts = dict.fromkeys(("raw_bad", "raw_mixed", "fsck_bad", "fsck_mixed", "fsck_failed"), 0)
    examples = {}
    distinct = set()
    with Reader(old, new) as reader:
        for state, image in images(base, ops, states):
            raw, fscked, fsck_status = reader.views(image)
            distinct.add(hash(image))
            found = {"raw_bad": any(c in BAD for c in raw.values()), "raw_mixed": mixed(raw),
                     "fsck_bad": any(c in BAD for c in fscked.values()), "fsck_mixed": mixed(fscked),
                     "fsck_failed": fsck_status >= 4}
            for kind, hit in found.items():
                if hit:
                    counts[kind] += 1
                    examples.setdefault(kind, (state.label, fscked if kind.startswith("fsck") else raw))
        writes = sum(1 for op in ops if op[0] == "write")
        _, last = next(images(base, ops, [CrashState("end", writes, ())]))
        last_classes = reader.views(last)[0]
    figures = Figures(name, fs, writes, len(ops) - writes, len(states), len(distinct), **counts)
    return Outcome(figures, examples, last_classes)
