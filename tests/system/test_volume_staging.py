"""The names the staging uses at the top of a data volume, which an ordinary user may write: links,
FIFOs and another user's files or folders there are never written through, used or staged; a volume on
another file system gets only whole archives; the decompression fits the process's memory limits; and
a checked root-file-system archive swapped afterwards is never staged."""

import stat
import subprocess

import pytest

from appliance import updater_is_sanitized
from appliance.full_patch import PATCH_DIR, UPDATER, make_updatable_unit, patch_files, verify
from test_planted_names import USER, as_user
from test_signed_patches import keys, sign, trust  # noqa: F401 (keys is a fixture)
from test_update_flow import assert_failed, staged

VOLUME = "/volume1"
VICTIM_DIR = "/srv/victim"
VICTIM = VICTIM_DIR + "/file"
RUN_TIMEOUT = 60  # a run takes seconds; this only catches a hang
RECORD = "checksum.plim"
TAR = "PlimUpgrade.tar"
TAR_GZ = "PlimUpgrade.tar.gz"
PACKAGES = "PlimUpgradePackages"
INDEXDB = "PlimUpgradeIndexdb.txz"
HDPACK = "PlimUpgradePlimhdpackImg.txz"
USER_DATA = "data of the user\n"


def plant(unit, name, kind):
    path = "'%s/%s'" % (VOLUME, name)
    script = {
        "link to a file": "ln -s %s %s" % (VICTIM, path),
        "link to a folder": "ln -s %s %s" % (VICTIM_DIR, path),
        "fifo": "mkfifo -m 0666 %s" % path,
        "user's file": "printf '%s' > %s" % (USER_DATA, path),
        "user's folder": "mkdir %s && printf '%s' > %s/example.spk" % (path, USER_DATA, path),
    }[kind]
    as_user(unit, script)


def user_volume(unit):
    """The volume's top writable by the user (no sticky bit), and root's victims a link may point at."""
    unit.write_file(VICTIM, "root's own file\n", 0o644)
    assert unit.sh("chmod 0777 %s && chmod 0755 %s" % (VOLUME, VICTIM_DIR)).returncode == 0


def victims(unit):
    return {rel: (unit.fs.lstat(VICTIM_DIR + "/" + rel).st_mode, data)
            for rel, data in unit.fs.files(VICTIM_DIR).items()}


def assert_nothing_of_the_users_staged(unit):
    """Every staged name holds root's own regular file (a folder of them for the packages), none with
    the user's data."""
    for name in (RECORD, TAR, TAR_GZ, PACKAGES, INDEXDB, HDPACK):
        path = VOLUME + "/" + name
        try:
            st = unit.fs.lstat(path)
        except FileNotFoundError:
            continue
        left = "%s: mode %o uid %d" % (name, st.st_mode, st.st_uid)
        assert st.st_uid == 0, left
        if name == PACKAGES:
            assert stat.S_ISDIR(st.st_mode), left
            assert unit.fs.files(path) == {"example.spk": patch_files()["packages/example.spk"]}
        else:
            assert stat.S_ISREG(st.st_mode) and st.st_nlink == 1, left
            assert unit.read_file(path) != USER_DATA.encode(), left


def decompressed(make_appliance):
    return make_updatable_unit(make_appliance), [UPDATER, "-x"]


def moved(make_appliance):
    # Too little room to decompress: hda1.tgz is staged as it is.
    return make_updatable_unit(make_appliance, volumes={VOLUME: 8 * 1024}), [UPDATER]


def failing(make_appliance):
    files = patch_files()
    files["hda1.tgz"] = b"not an xz stream"
    return make_updatable_unit(make_appliance, files=files), [UPDATER, "-x"]


def killed_once_staged(unit, argv):
    """A run killed once the root archive is staged, before its record is written: the tool fails to read
    the archive as it is decompressed, and kills the run when it is then started on the staged file."""
    unit.sh("cp /usr/bin/cksum /usr/bin/cksum.real")
    unit.write_file("/usr/bin/cksum", '#!/bin/sh\n[ "$#" = 2 ] && exit 1\n'
                    'case "$3" in PlimUpgrade.tar*) kill -9 $PPID; exit 1;; esac\n'
                    'exec /usr/bin/cksum.real "$@"\n', 0o755)
    assert unit.run(argv, timeout=RUN_TIMEOUT).returncode == -9 or unit.progress()[0] == "C"
    unit.sh("mv /usr/bin/cksum.real /usr/bin/cksum")


def updated(unit, result):
    assert (result.returncode, unit.progress()) == (0, ("R", 0)), unit.syslog_texts()[-12:]
    assert verify(unit, VOLUME)[0] == 0


def rolled_back(unit, result):
    assert_failed(unit, result, "C", 26)
    # Nothing of the run's is left at a staged name. The rollback takes back only what the run made: a
    # name a user planted is the user's still, unless the staging had moved it aside before it failed.
    for name in (RECORD, TAR, TAR_GZ, PACKAGES, INDEXDB, HDPACK):
        try:
            assert unit.fs.lstat(VOLUME + "/" + name).st_uid == USER, name
        except FileNotFoundError:
            pass


# Scenario: (unit maker, what the run must end with, whether it is first killed once the root archive
# is staged and then run again).
SCENARIOS = {
    "decompressed": (decompressed, updated, False),
    "moved": (moved, updated, False),
    "failed staging": (failing, rolled_back, False),
    "rerun after a kill": (decompressed, updated, True),
    "moved, rerun after a kill": (moved, updated, True),
}
KINDS = ["link to a file", "link to a folder", "fifo", "user's file", "user's folder"]
WRITERS = {
    RECORD: ["decompressed", "moved", "rerun after a kill"],
    TAR: ["decompressed", "failed staging", "rerun after a kill"],
    TAR_GZ: ["moved", "moved, rerun after a kill"],
    PACKAGES: ["decompressed", "failed staging", "rerun after a kill"],
    INDEXDB: ["decompressed", "rerun after a kill"],
    HDPACK: ["moved"],
}


def rows():
    for name, scenarios in WRITERS.items():
        for scenario in scenarios:
            for kind in KINDS:
                yield pytest.param(name, kind, scenario, id="%s-%s-%s" % (name, kind, scenario))


@pytest.mark.parametrize("name, kind, scenario", rows())
def test_planted_name_on_the_volume(make_appliance, name, kind, scenario):
    make, outcome, killed = SCENARIOS[scenario]
    unit, argv = make(make_appliance)
    user_volume(unit)
    plant(unit, name, kind)
    before = victims(unit)
    if killed:
        killed_once_staged(unit, argv)
    result = unit.run(argv, timeout=RUN_TIMEOUT)
    assert victims(unit) == before
    outcome(unit, result)
    if outcome is not rolled_back:
        assert_nothing_of_the_users_staged(unit)


def test_a_user_folder_of_packages_is_never_staged_beside_the_patchs(make_appliance):
    unit, argv = decompressed(make_appliance)
    user_volume(unit)
    as_user(unit, "mkdir %s/%s && printf x > %s/%s/evil.spk" % (VOLUME, PACKAGES, VOLUME, PACKAGES))
    updated(unit, unit.run(argv, timeout=RUN_TIMEOUT))
    assert sorted(unit.fs.files(VOLUME + "/" + PACKAGES)) == ["example.spk"]
    # Set aside under a fresh name, the user's folder is still the user's.
    aside = [n for n in unit.volume_files(VOLUME) if n.endswith("/evil.spk")]
    assert len(aside) == 1 and not aside[0].startswith(PACKAGES + "/"), aside


# -- a volume on another file system ----------------------------------------------------------------

def cross_unit(make_appliance, volume2_kib):
    files = patch_files(extra={"packages/big.spk": bytes(range(256)) * 8192})  # 2 MiB
    return make_updatable_unit(make_appliance, files=files,
                               volumes={VOLUME: 1024 * 1024, "/volume2": volume2_kib}), files


def test_a_move_to_a_full_volume_on_another_file_system_fails_whole(make_appliance):
    unit, files = cross_unit(make_appliance, 1024)
    result = unit.run([UPDATER, "-v", "/volume2"], timeout=RUN_TIMEOUT)
    assert_failed(unit, result, "C", 26)
    # Everything was staged in the update's own folder, which goes whole: no archive, no record.
    left = sorted(unit.volume_files("/volume2"))
    assert staged(unit, "/volume2") == [] and not [n for n in left if "PlimUpgrade" in n], left
    # Nothing was lost from the patch: a rerun with room finds every archive.
    for name in ("hda1.tgz", "packages/big.spk", "packages/example.spk", "indexdb.txz", "plimhdpack_img.txz"):
        assert unit.read_file(PATCH_DIR + "/" + name) == files[name], name


def test_a_root_archive_too_large_for_another_file_system_fails_with_the_move_named(make_appliance):
    files = patch_files(extra={"hda1.tgz": bytes(range(256)) * 8192})  # 2 MiB
    unit = make_updatable_unit(make_appliance, files=files, volumes={VOLUME: 1024 * 1024, "/volume2": 1024})
    result = unit.run([UPDATER, "-v", "/volume2"], timeout=RUN_TIMEOUT)
    assert_failed(unit, result, "C", 26)
    failed = "UPDTExecute(/bin/mv -f %s/hda1.tgz /volume2/PlimUpgrade.tar.gz) fail." % PATCH_DIR
    assert any(failed in t for t in unit.syslog_texts()), unit.syslog_texts()[-12:]
    assert unit.read_file(PATCH_DIR + "/hda1.tgz") == files["hda1.tgz"]


def test_a_move_to_another_file_system_with_room_stages_the_sources(make_appliance):
    unit, files = cross_unit(make_appliance, 8 * 1024)
    result = unit.run([UPDATER, "-v", "/volume2"], timeout=RUN_TIMEOUT)
    assert (result.returncode, unit.progress()) == (0, ("R", 0)), unit.syslog_texts()[-12:]
    got = unit.volume_files("/volume2")
    assert got["PlimUpgrade.tar.gz"] == files["hda1.tgz"]
    assert got["PlimUpgradePackages/big.spk"] == files["packages/big.spk"]
    assert got["PlimUpgradePackages/example.spk"] == files["packages/example.spk"]
    assert got["PlimUpgradeIndexdb.txz"] == files["indexdb.txz"]
    assert got["PlimUpgradePlimhdpackImg.txz"] == files["plimhdpack_img.txz"]
    assert verify(unit, "/volume2")[0] == 0
    assert not unit.exists(PATCH_DIR + "/packages") and not unit.exists(PATCH_DIR + "/indexdb.txz")


# -- the decompression's memory ---------------------------------------------------------------------

# AddressSanitizer reserves terabytes of address space for its shadow memory at start-up: a program
# built with it cannot start at all under a limit of 60000 KiB.
@pytest.mark.skipif(updater_is_sanitized(),
                    reason="an AddressSanitizer build cannot start under an address-space limit")
def test_decompression_under_an_address_space_limit(make_appliance):
    # Several blocks of a large dictionary: more than one thread does not fit in 60000 KiB, one does.
    tar = bytes(range(251)) * 4 + subprocess.run(["head", "-c", str(10 << 20), "/dev/urandom"],
                                                 stdout=subprocess.PIPE, check=True).stdout
    archive = subprocess.run(["xz", "-z", "-c", "-7", "-T2", "--block-size=4MiB"], input=tar,
                             stdout=subprocess.PIPE, check=True).stdout
    unit = make_updatable_unit(make_appliance, files=patch_files(extra={"hda1.tgz": archive}))
    result = unit.run(["/bin/sh", "-c", "ulimit -v 60000 && exec %s -x" % UPDATER], timeout=RUN_TIMEOUT)
    assert (result.returncode, unit.progress()) == (0, ("R", 0)), unit.syslog_texts()[-12:]
    assert unit.read_file(VOLUME + "/" + TAR) == tar
    assert verify(unit, VOLUME)[0] == 0


# -- a checked archive swapped afterwards ----------------------------------------------------------

# mount of /tmpRoot for the recover patch's copy, after the last check of the patch (the last but one of
# a run: the copy's commit mounts it once more): there hda1.tgz is replaced by another archive.
SWAPPING_MOUNT = """#!/bin/sh
if [ "$2" = /tmpRoot ]; then
  n=$(cat /tmp/mounts 2>/dev/null || echo 0); n=$((n + 1)); echo $n > /tmp/mounts
  [ "$n" = "$SWAP_AT" ] && cp /tmp/other.tgz %s/hda1.tgz.new && mv %s/hda1.tgz.new %s/hda1.tgz
fi
exec /bin/mount.real "$@"
""" % (PATCH_DIR, PATCH_DIR, PATCH_DIR)


@pytest.mark.parametrize("decompress", [True, False], ids=["decompressed", "moved"])
def test_root_archive_swapped_after_the_check_is_refused(make_appliance, keys, decompress):  # noqa: F811
    unit = make_updatable_unit(make_appliance, volumes={VOLUME: 1024 * 1024 if decompress else 8 * 1024})
    sign(unit, keys["release"][0])
    trust(unit, keys["release"][1])
    argv = [UPDATER] + (["-x"] if decompress else [])
    unit.sh("cp /bin/mount /bin/mount.real")
    unit.write_file("/bin/mount", SWAPPING_MOUNT.replace("$SWAP_AT", "999"), 0o755)
    assert unit.run(argv, timeout=RUN_TIMEOUT).returncode == 0  # counts the mounts of a whole run
    mounts = int(unit.read_text("/tmp/mounts"))
    unit = make_updatable_unit(make_appliance, volumes={VOLUME: 1024 * 1024 if decompress else 8 * 1024})
    sign(unit, keys["release"][0])
    trust(unit, keys["release"][1])
    unit.write_file("/tmp/other.tgz", patch_files(extra=None)["indexdb.txz"])
    unit.sh("cp /bin/mount /bin/mount.real")
    unit.write_file("/bin/mount", SWAPPING_MOUNT.replace("$SWAP_AT", str(mounts - 1)), 0o755)
    result = unit.run(argv, timeout=RUN_TIMEOUT)
    # The rollback mounts it once more, to discard the prepared copy.
    assert int(unit.read_text("/tmp/mounts")) == mounts
    assert_failed(unit, result, "C", 72)
    assert "not signed by a key this unit trusts" in unit.message()["extramsg"]
    assert staged(unit) == []
