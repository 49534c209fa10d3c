"""Update scenarios run in the simulated appliance on a logged boot partition, and the crash-state
figures of their logs."""

import contextlib
from typing import NamedTuple

from appliance import Appliance
from appliance.blocklog_records import read_log
from appliance.full_patch import (BOOT_IMAGES, PATCH_DIR, UPDATER, fail_boot_verification, old_boot_files, patch_files,
                                  patch_scenario, record_lines_for, seal, unpack_root_archive)
from event_points import run_with_kill_points, survivors

from .bootread import BAD, NEW, OLD, Reader
from .states import CrashState, before, crash_states, images, writes_before_mark

# The mark the logging device puts in the log once the staging is complete at its final names.
STAGED = "staged"
# The status of a run that a caught SIGTERM ended.
SIGNAL_STATUS = 71


class Scenario(NamedTuple):
    args: list                # the updater's arguments
    status: int               # the exit status the run ends with
    final: str                # what every boot file ends with: OLD or NEW
    prepare: object = None    # prepare(unit): the unit's set-up before the run
    first: object = None      # first(unit): a run cut short on the same logged device, before the run
    volume: str = "/volume1"  # where the archives are staged
    root_archive: str = "PlimUpgrade.tar"  # the staged root archive: decompressed, or moved (.tar.gz)
    patch: dict = None        # the patch's payload, when not patch_files()
    volumes: dict = None      # the unit's volumes, when not the default


def _volume_too_small():
    """A package too big for a second volume of 1 MiB, where the archives are staged."""
    return patch_files(extra={"packages/big.spk": bytes(range(256)) * 8192})


def _killed_mid_staging(unit):
    """The first run killed once the root archive is staged and before the other archives are."""
    run_with_kill_points(unit, [], at_event="progress C:70:")
    left = survivors(unit)
    if left:
        raise RuntimeError("processes of the killed run still alive: %s" % left)


def _term_while_xz_runs(unit):
    """xz sends SIGTERM to the updater (its parent's parent, the decompression child being between)
    as it starts, then decompresses."""
    unit.sh("cp /usr/bin/xz /usr/bin/xz.real")
    unit.write_file("/usr/bin/xz", """#!/bin/sh
stat=$(cat /proc/$PPID/stat)
set -- ${stat##*) }
kill -TERM $2
exec /usr/bin/xz.real "$@"
""", 0o755)


SCENARIOS = {
    "full": Scenario([], 0, NEW),
    # Every verification of the boot partition fails: the run restores the old images.
    "rollback": Scenario([], 21, OLD, prepare=lambda unit: fail_boot_verification(unit, 5)),
    "decompress": Scenario(["-x"], 0, NEW),
    # The staging volume cannot hold the packages: the staging fails (26) and the old images stay.
    "failed_staging": Scenario(["-v", "/volume2"], 26, OLD, volume="/volume2", root_archive="PlimUpgrade.tar.gz",
                               patch=_volume_too_small(), volumes={"/volume1": 1024 * 1024, "/volume2": 1024}),
    # Killed in the middle of the staging, then run again to the end.
    "kill_rerun": Scenario([], 0, NEW, first=_killed_mid_staging),
    # SIGTERM while xz decompresses the root archive: the run ends with the signal's status.
    "term_decompress": Scenario(["-x"], SIGNAL_STATUS, OLD, prepare=_term_while_xz_runs,
                                patch=patch_files(codec="xz")),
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
    fsck_bad: int        # the same after fsck -p (and fsck -fy where -p asked for a manual check)
    fsck_mixed: int
    fsck_failed: int     # states where fsck -p asked for a manual check (exit status 4 or more)
    new_unstaged: int    # states with a new boot file, raw or after fsck, while the staging was incomplete


class Outcome(NamedTuple):
    figures: Figures
    examples: dict       # {"raw_bad" | ...: (state label, {name: class})}, the first state of each kind
    last: dict           # {name: class} with every write applied, read raw
    staged_at: object    # the writes logged before the staging was complete (None: it never was)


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
def logged_unit(fs="ext2", mode="direct", patch=None, volumes=None):
    """An updatable unit whose boot partition is on the logging block device."""
    scenario = {"volumes": volumes} if volumes else {}
    with Appliance(patch=patch_scenario(patch), boot2={"fs": fs, "files": old_boot_files(), "block_log": mode},
                   **scenario) as unit:
        seal(unit)
        yield unit


def watch_staging(unit, scenario):
    """Has the logging device mark its log once every staged name holds the patch's archive."""
    files = scenario.patch or patch_files()
    root = files["hda1.tgz"]
    if scenario.root_archive == "PlimUpgrade.tar":
        root = unpack_root_archive(root)
    volume = scenario.volume
    staged = {volume + "/" + scenario.root_archive: root,
              volume + "/PlimUpgradeIndexdb.txz": files["indexdb.txz"],
              volume + "/PlimUpgradePlimhdpackImg.txz": files["plimhdpack_img.txz"]}
    staged.update({volume + "/PlimUpgradePackages/" + name[len("packages/"):]: data
                   for name, data in files.items() if name.startswith("packages/")})
    unit.watch_block_log("plimboot2", STAGED, staged, {volume + "/checksum.plim": (scenario.root_archive, len(root))})


def run_scenario(name, fs="ext2", mode="direct", seed=0):
    """Runs a scenario and reads its crash states: (Outcome, the operations of the log, the class every
    boot file must end with). The updater mounts the partition as ext2: fs may be ext2 or ext3."""
    scenario = SCENARIOS[name]
    with logged_unit(fs, mode, scenario.patch, scenario.volumes) as unit:
        watch_staging(unit, scenario)
        if scenario.prepare:
            scenario.prepare(unit)
        if scenario.first:
            scenario.first(unit)
        result = unit.run([UPDATER] + scenario.args)
        if result.returncode != scenario.status:
            raise RuntimeError("%s: the updater ended with %d, not %d: %s" % (
                name, result.returncode, scenario.status, "\n".join(unit.syslog_texts()[-10:])))
        base, log = unit.block_log("plimboot2")
        old, new = references(unit)
    ops = read_log(log)
    outcome = evaluate(name, fs, base, ops, old, new, seed)
    return outcome, ops, scenario.final


def evaluate(name, fs, base, ops, old, new, seed=0):
    states = crash_states(ops, seed)
    staged_at = writes_before_mark(ops, STAGED)
    counts = dict.fromkeys(("raw_bad", "raw_mixed", "fsck_bad", "fsck_mixed", "fsck_failed", "new_unstaged"), 0)
    examples = {}
    distinct = set()
    with Reader(old, new) as reader:
        for state, image in images(base, ops, states):
            raw, fscked, fsck_status = reader.views(image)
            distinct.add(hash(image))
            unstaged = staged_at is None or before(state, staged_at)
            found = {"raw_bad": any(c in BAD for c in raw.values()), "raw_mixed": mixed(raw),
                     "fsck_bad": any(c in BAD for c in fscked.values()), "fsck_mixed": mixed(fscked),
                     "fsck_failed": fsck_status >= 4,
                     "new_unstaged": unstaged and NEW in list(raw.values()) + list(fscked.values())}
            for kind, hit in found.items():
                if hit:
                    counts[kind] += 1
                    examples.setdefault(kind, (state.label, fscked if kind.startswith("fsck") else raw))
        writes = sum(1 for op in ops if op[0] == "write")
        flushes = sum(1 for op in ops if op[0] == "flush")
        _, last = next(images(base, ops, [CrashState("end", writes, ())]))
        last_classes = reader.views(last)[0]
    figures = Figures(name, fs, writes, flushes, len(states), len(distinct), **counts)
    return Outcome(figures, examples, last_classes, staged_at)
