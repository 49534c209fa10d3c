"""Updates in a row on one unit without a reboot between them, and the volume's top as an ordinary user
may change it during an update: what the next boot reads is always one update's complete set, every
reported outcome is true, and nothing of one patch is staged with another."""

import signal

import pytest

from appliance.full_patch import (PATCH_DIR, PATCH_VERSION, UPDATER, fail_boot_verification, make_updatable_unit,
                                  patch_files, root_archive, seal, verify)
from event_points import count_events, needs_preload, run_with_kill_points
from test_planted_names import USER, as_user
from test_signed_after_check import run_held_at
from test_signed_patches import keys, sign, trust  # noqa: F401 (keys is a fixture)

VOLUME = "/volume1"
STAGING = VOLUME + "/.PlimUpgrade.staging"
BACKUP = VOLUME + "/plimb@ckup"
NAMES = ("PlimUpgrade.tar", "PlimUpgrade.tar.gz", "PlimUpgradePackages", "PlimUpgradeIndexdb.txz",
         "PlimUpgradePlimhdpackImg.txz", "checksum.plim")
SMALL_VOLUME = {VOLUME: 8 * 1024}  # too little room to decompress: hda1.tgz is staged as it is


def patch_b(with_index=False, with_packages=False):
    """A later release: another kernel, ramdisk and root file system, without the index archive and the
    packages unless asked."""
    files = patch_files()
    files.update({"zImage": b"kernel of release B " * 512, "rd.gz": b"ramdisk of release B " * 512,
                  "hda1.tgz": root_archive({"etc/release": b"release B\n"})})
    if not with_index:
        del files["indexdb.txz"]
    if not with_packages:
        del files["packages/example.spk"]
    return files


def lay_patch(unit, files, build="7401"):
    """The operator replaces the patch directory with another patch."""
    assert unit.sh("rm -rf '%s'" % PATCH_DIR).returncode == 0
    unit.write_patch(version=dict(PATCH_VERSION, buildnumber=build), files=files)
    seal(unit)


def top(unit):
    """{name: bytes} of every regular file the volume's top holds at a staged name (a folder's files as
    name/file), and the other names at the top that are not the patch directory or the update's folders."""
    files = {rel: data for rel, data in unit.volume_files(VOLUME).items() if rel.split("/")[0] in NAMES}
    others = sorted(n for n in unit.fs.listdir(VOLUME)
                    if n not in NAMES and n not in ("upd@te", ".PlimUpgrade.staging", "plimb@ckup"))
    return files, others


def kernel(unit):
    return unit.boot_files(2)["zImage"]


def ended(unit, result, status, letter="R"):
    assert result.returncode == status, unit.syslog_texts()[-15:]
    assert unit.progress() == (letter, -status if status else 0)


def complete_staging_of(unit, files, decompressed, asides=()):
    """The top holds exactly the staging of a patch with files: its root archive (decompressed or as it
    is) with a record that verifies, and each of its other archives, nothing else at a staged name, and
    nothing moved aside but what asides names (a set: any of those, each name at most once)."""
    held, others = top(unit)
    root = "PlimUpgrade.tar" if decompressed else "PlimUpgrade.tar.gz"
    expect = {root, "checksum.plim"}
    if "packages/example.spk" in files:
        expect.add("PlimUpgradePackages/example.spk")
        assert held["PlimUpgradePackages/example.spk"] == files["packages/example.spk"]
    for source, name in (("indexdb.txz", "PlimUpgradeIndexdb.txz"),
                         ("plimhdpack_img.txz", "PlimUpgradePlimhdpackImg.txz")):
        if source in files:
            expect.add(name)
            assert held[name] == files[source], name
    if not decompressed:
        assert held[root] == files["hda1.tgz"]
    assert set(held) == expect, sorted(held)
    assert verify(unit, VOLUME)[0] == 0
    moved_aside = sorted(n.split(".not-staged.")[0] for n in others if ".not-staged." in n)
    if isinstance(asides, set):
        assert set(moved_aside) <= asides and len(set(moved_aside)) == len(moved_aside), others
    else:
        assert moved_aside == sorted(asides), others


# -- A committed, then B ------------------------------------------------------------------------------------

def b_verification_fails(unit):
    fail_boot_verification(unit, 5)
    return unit.run([UPDATER]), 21, "P"


def b_staging_fails(unit):
    unit.write_file(PATCH_DIR + "/hda1.tgz", b"not an xz stream")
    seal(unit)
    return unit.run([UPDATER, "-x"]), 26, "C"


def b_stopped(unit):
    return run_with_kill_points(unit, [], signal="TERM", at_event="progress C:100:"), 71, "C"


def b_group_stopped(unit):
    return run_with_kill_points(unit, ["-g"], signal="TERM", at_event="progress C:100:"), 71, "C"


B_FAILURES = {"verification": b_verification_fails, "staging": b_staging_fails, "TERM": b_stopped,
              "TERM in a group update": b_group_stopped}
# The stops are sent by the kill-point library.
B_FAILURE_PARAMS = [pytest.param(name, marks=needs_preload) if "TERM" in name else name for name in B_FAILURES]


@pytest.mark.parametrize("failure", B_FAILURE_PARAMS)
def test_a_failed_second_update_leaves_the_first_committed_staging_whole(make_appliance, failure):
    unit = make_updatable_unit(make_appliance)
    ended(unit, unit.run([UPDATER, "-x"]), 0)
    committed, a_kernel = top(unit), kernel(unit)
    lay_patch(unit, patch_b(with_index=True, with_packages=True))
    result, status, letter = B_FAILURES[failure](unit)
    ended(unit, result, status, letter)
    assert kernel(unit) == a_kernel
    assert top(unit) == committed
    assert verify(unit, VOLUME)[0] == 0


def test_the_commit_leaves_exactly_what_this_update_staged(make_appliance):
    # A decompressed with every archive; B moved, without packages or index archive.
    unit = make_updatable_unit(make_appliance, volumes=SMALL_VOLUME)
    ended(unit, unit.run([UPDATER, "-x"]), 0)
    files = patch_b()
    lay_patch(unit, files)
    ended(unit, unit.run([UPDATER]), 0)
    assert kernel(unit) == files["zImage"]
    complete_staging_of(unit, files, decompressed=False)


def test_a_rerun_of_a_moved_patch_keeps_one_name_for_each_archive(make_appliance):
    unit = make_updatable_unit(make_appliance, volumes=SMALL_VOLUME)
    files = patch_files()
    ended(unit, unit.run([UPDATER]), 0)
    result = unit.run([UPDATER])
    ended(unit, result, 0)
    complete_staging_of(unit, files, decompressed=False)
    assert not any("not what the update staged there" in t for t in unit.syslog_texts())


# -- a cut run, then another run -------------------------------------------------------------------------

@needs_preload
@pytest.mark.parametrize("mode", ["decompressed", "moved"])
def test_a_commit_cut_after_the_record_then_a_failed_rerun_loses_no_archive(make_appliance, mode):
    unit = make_updatable_unit(make_appliance, **({"volumes": SMALL_VOLUME} if mode == "moved" else {}))
    argv = ["-x"] if mode == "decompressed" else []
    files = patch_files()
    cut = run_with_kill_points(unit, argv, at_event="rename %s/checksum.plim" % VOLUME)
    assert cut.returncode == -signal.SIGKILL
    fail_boot_verification(unit, 5)
    ended(unit, unit.run([UPDATER] + argv), 21, "P")
    ended(unit, unit.run([UPDATER] + argv), 0)
    complete_staging_of(unit, files, decompressed=mode == "decompressed")


@needs_preload
@pytest.mark.parametrize("signed", [False, True], ids=["unsigned", "signed"])
def test_a_cut_staging_never_joins_another_patch(make_appliance, keys, signed):  # noqa: F811
    unit = make_updatable_unit(make_appliance)
    if signed:
        trust(unit, keys["release"][1])
        sign(unit, keys["release"][0])
    cut = run_with_kill_points(unit, ["-x"], at_event="progress C:100:")
    assert cut.returncode == -signal.SIGKILL
    files = patch_b()
    lay_patch(unit, files)
    if signed:
        sign(unit, keys["release"][0])
    ended(unit, unit.run([UPDATER, "-x"]), 0)
    # A's archives are not lost: moved aside on the volume for whoever wants them.
    complete_staging_of(unit, files, decompressed=True,
                        asides=["PlimUpgradeIndexdb.txz", "PlimUpgradePackages", "PlimUpgradePlimhdpackImg.txz"])
    assert not unit.exists(PATCH_DIR + "/indexdb.txz")
    assert not any("returned to the patch" in t for t in unit.syslog_texts())
    aside = [n for n in unit.fs.listdir(VOLUME) if n.startswith("PlimUpgradeIndexdb.txz.not-staged.")]
    assert unit.read_file(VOLUME + "/" + aside[0]) == patch_files()["indexdb.txz"]


A_MOVED = {"PlimUpgradePackages", "PlimUpgradeIndexdb.txz", "PlimUpgradePlimhdpackImg.txz", "PlimUpgrade.tar.gz"}


@needs_preload
@pytest.mark.slow
@pytest.mark.parametrize("signed", [False, True], ids=["unsigned", "signed"])
def test_a_patch_cut_anywhere_in_its_staging_or_commit_then_another_then_itself(make_appliance, keys, signed):  # noqa: F811
    """Patch A cut at each event from its post-action on, then patch B, then A again: each run ends R 0 with
    exactly its own patch's archives staged; what was A's is never staged with B, nor put into B's patch."""
    count, log, _ = count_events(make_appliance, ["-x"])
    first = next(i for i, line in enumerate(log, 1) if line.endswith("progress C:0:"))
    failing = []
    for n in range(first, count + 1):
        unit = make_updatable_unit(make_appliance)
        try:
            if signed:
                trust(unit, keys["release"][1])
                sign(unit, keys["release"][0])
            run_with_kill_points(unit, ["-x"], at=n)
            for files, build in ((patch_b(), "7401"), (patch_files(), "7402")):
                lay_patch(unit, files, build)
                if signed:
                    sign(unit, keys["release"][0])
                result = unit.run([UPDATER, "-x"])
                try:
                    ended(unit, result, 0)
                    assert kernel(unit) == files["zImage"]
                    complete_staging_of(unit, files, decompressed=True, asides=A_MOVED)
                except AssertionError as e:
                    failing.append("#%d %s, then build %s: %s" % (n, log[n - 1], build, str(e).splitlines()[0]))
                    break
        finally:
            unit.close()
    assert not failing, "\n".join(failing)


# -- the volume's top during the commit ---------------------------------------------------------------------

def exchange_as_user(unit, a, b):
    """renameat2(RENAME_EXCHANGE) of two names on the volume's top, by an ordinary user."""
    script = ("import ctypes, sys; libc = ctypes.CDLL(None, use_errno=True); "
              "sys.exit(libc.renameat2(-100, sys.argv[1].encode(), -100, sys.argv[2].encode(), 2) and "
              "ctypes.get_errno())")
    r = unit.run(["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups",
                  "/usr/bin/python3", "-c", script, a, b])
    assert r.returncode == 0, (r.returncode, r.stderr)


@needs_preload
def test_the_commit_uses_the_folder_it_staged_whatever_its_name(make_appliance):
    unit = make_updatable_unit(make_appliance)
    assert unit.sh("chmod 0777 %s" % VOLUME).returncode == 0
    files = patch_files()
    status, acted = run_held_at(unit, "progress C:100:", lambda u: exchange_as_user(u, STAGING, BACKUP), ["-x"])
    assert acted and status == 0, unit.syslog_texts()[-15:]
    assert kernel(unit) == files["zImage"]
    complete_staging_of(unit, files, decompressed=True)
    # The backup the run took stopped being one wherever its folder went: nothing left for a later
    # rollback to put back.
    for folder in (STAGING, BACKUP):
        assert not unit.exists(folder + "/.backup-complete"), folder


def test_a_failed_staging_takes_back_its_own_folder_and_says_so(make_appliance):
    files = patch_files()
    files["hda1.tgz"] = b"not an xz stream"
    unit = make_updatable_unit(make_appliance, files=files)
    ended(unit, unit.run([UPDATER, "-x"]), 26, "C")
    texts = unit.syslog_texts()
    assert not any("left by a run that did not finish" in t for t in texts)
    assert any("taking back this update's staging" in t for t in texts)
    assert not unit.exists(STAGING)


VICTIM = "/srv/victim/file"


def users_file_at(name):
    return lambda unit: as_user(unit, "rm -rf '%s/%s'; printf 'data of the user' > '%s/%s'" % (VOLUME, name, VOLUME, name))


def link_at(name):
    return lambda unit: as_user(unit, "rm -rf '%s/%s'; ln -s %s '%s/%s'" % (VOLUME, name, VICTIM, VOLUME, name))


TOP_CHANGES = {
    "the folders exchanged": lambda unit: exchange_as_user(unit, STAGING, BACKUP),
    "the staging folder renamed away": lambda unit: as_user(unit, "mv %s %s/elsewhere" % (STAGING, VOLUME)),
    "the user's file at the tar": users_file_at("PlimUpgrade.tar"),
    "the user's file at the record": users_file_at("checksum.plim"),
    "the user's file at the packages": users_file_at("PlimUpgradePackages"),
    "a link at the tar": link_at("PlimUpgrade.tar"),
    "a link at the record": link_at("checksum.plim"),
}
# Between the staging and the commit, and inside the commit once the tar has its name at the top.
TOP_POINTS = {"before the commit": "progress C:100:", "inside the commit": "rename /volume1/PlimUpgrade.tar"}


@needs_preload
@pytest.mark.parametrize("point", TOP_POINTS)
@pytest.mark.parametrize("change", TOP_CHANGES)
def test_the_volumes_top_changed_during_the_commit(make_appliance, change, point):
    unit = make_updatable_unit(make_appliance)
    unit.write_file(VICTIM, "root's own file\n")
    assert unit.sh("chmod 0777 %s" % VOLUME).returncode == 0
    files = patch_files()
    status, acted = run_held_at(unit, TOP_POINTS[point], TOP_CHANGES[change], ["-x"])
    assert acted
    assert unit.read_text(VICTIM) == "root's own file\n"
    # No success unless what is committed is what was staged; else nothing is.
    if status == 0:
        assert kernel(unit) == files["zImage"]
        complete_staging_of(unit, files, decompressed=True, asides=set(NAMES))
    else:
        assert (status, unit.progress()) == (26, ("C", -26)), unit.syslog_texts()[-12:]
        assert kernel(unit) == b"old kernel"
