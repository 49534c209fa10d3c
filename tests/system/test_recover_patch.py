"""The recover patch on the disks' system partition: the backup an update makes and the -a check."""

import hashlib

import pytest

from appliance import DEFAULT_PLIMINFO, MKPATCH
from appliance.full_patch import (PATCH_DIR, UPDATER, fail_boot_commit, make_updatable_unit, patch_files,
                                  record_lines_for)
from test_signed_patches import keys, sign, trust  # noqa: F401 (keys is a fixture)

RECOVER = ".plim/patch"
PREPARED = ".plim/patch.new"
BACKED_UP = ("VERSION", "grub_cksum.plim", "rd.gz", "updater", "zImage")
SIGNATURE_FILES = ("SHA256SUMS", "SHA256SUMS.sig")
DUAL_HEAD = dict(DEFAULT_PLIMINFO, support_dual_head="yes")
BACKED_UP_LINE = "successfully backup image for System Migration in path (/tmpRoot/.plim/patch)."


def mkpatch(unit, *args):
    r = unit.run([MKPATCH] + list(args))
    assert r.returncode == 0, r.stdout + r.stderr


def root_mounted(unit):
    return unit.sh("grep -q ' /tmpRoot ' /proc/mounts").returncode == 0


def recover_files(unit):
    return {name[len(RECOVER) + 1:]: data for name, data in unit.system_files().items()
            if name.startswith(RECOVER + "/")}


def check(unit, root="/tmpRoot"):
    """-a on root, with the system partition mounted at /tmpRoot for the call."""
    r = unit.sh("mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && %s -a %s; rc=$?; umount /tmpRoot; exit $rc"
                % (UPDATER, root))
    return r.returncode


def lines(text):
    return sorted(text.splitlines())


def digests(files):
    return {name: hashlib.sha256(data).hexdigest()[:16] for name, data in files.items()}


def prepared_left(unit):
    return sorted(name for name in unit.system_files() if name.startswith(PREPARED + "/"))


def test_update_backs_up_the_patch_files_and_the_copy_verifies(make_appliance):
    # A prepared copy that a cut run left goes before the new one is made.
    stale = {RECOVER + "/old-kernel": b"from an older release", RECOVER + "/checksum.plim": b"old record\n",
             PREPARED + "/zImage": b"left by a cut run", PREPARED + "/stray": b"left by a cut run"}
    unit = make_updatable_unit(make_appliance, system_files=stale)
    record = unit.read_text("/volume1/upd@te/checksum.plim")
    result = unit.run([UPDATER])
    assert result.returncode == 0, unit.syslog_texts()

    copied = recover_files(unit)
    new_record = copied.pop("checksum.plim").decode()
    assert sorted(copied) == sorted(BACKED_UP)
    payload = patch_files()
    for name in ("zImage", "rd.gz", "grub_cksum.plim"):
        assert copied[name] == payload[name]
    assert lines(new_record) == lines(record_lines_for(record, BACKED_UP))
    assert "successfully backup image for System Migration in path (/tmpRoot/.plim/patch)." in \
        " ".join(unit.syslog_texts())
    assert not root_mounted(unit)
    assert prepared_left(unit) == []
    assert check(unit) == 0


def old_recover_patch(unit):
    """Puts a whole recover patch of the release before on the disks' system partition."""
    r = unit.sh("mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && mkdir -p /tmpRoot/%s && "
                "printf 'old kernel' > /tmpRoot/%s/zImage && printf 'old ramdisk' > /tmpRoot/%s/rd.gz && "
                "%s checksum /tmpRoot/%s; rc=$?; umount /tmpRoot; exit $rc"
                % (RECOVER, RECOVER, RECOVER, MKPATCH, RECOVER))
    assert r.returncode == 0, r.stdout + r.stderr
    assert check(unit) == 0
    return recover_files(unit)


def broken_root_archive(make_appliance):
    files = patch_files()
    files["hda1.tgz"] = b"not an xz stream"
    return make_updatable_unit(make_appliance, files=files), ["-x"]


def dual_head_copy_fails(make_appliance):
    unit = make_updatable_unit(make_appliance, pliminfo=DUAL_HEAD, unsealed={"notes.txt": b"no record line\n"})
    return unit, []


def boot_commit_fails(make_appliance):
    unit = make_updatable_unit(make_appliance)
    fail_boot_commit(unit)
    return unit, []


@pytest.mark.parametrize("make_unit, status", [
    (broken_root_archive, 26),
    (dual_head_copy_fails, 61),
    (boot_commit_fails, 73),
], ids=["staging", "dual-head-copy", "boot-commit"])
def test_a_rollback_keeps_the_old_recover_patch(make_appliance, make_unit, status):
    unit, args = make_unit(make_appliance)
    before = old_recover_patch(unit)
    result = unit.run([UPDATER] + args)
    assert (result.returncode, unit.progress()) == (status, ("C", -status)), unit.syslog_texts()[-8:]
    assert digests(recover_files(unit)) == digests(before)
    assert prepared_left(unit) == []
    assert not root_mounted(unit)
    assert check(unit) == 0


def test_a_file_without_a_record_line_fails_the_backup_only(make_appliance):
    unit = make_updatable_unit(make_appliance)
    unit.write_file("/volume1/upd@te/notes.txt", "not in the record\n")   # after sealing
    unit.write_file("/tmp/.not.dualhead", "")
    result = unit.run([UPDATER])
    assert result.returncode == 0, unit.syslog_texts()
    texts = unit.syslog_texts()
    assert any("failed to get checksum, file(notes.txt), Error[1]" in t for t in texts), texts
    assert any(t.endswith(" fail to back up image to /tmpRoot/.plim/patch") for t in texts), texts
    # A copy that stopped part-way is never taken for a recover patch.
    assert not any(BACKED_UP_LINE in t for t in texts), texts
    assert "checksum.plim" not in recover_files(unit)
    assert not root_mounted(unit)
    assert check(unit) == 255


@pytest.mark.parametrize("pliminfo", [DEFAULT_PLIMINFO, DUAL_HEAD], ids=["single-head", "dual-head"])
def test_a_signed_patch_gets_a_whole_recover_patch(make_appliance, keys, pliminfo):
    # The manifest covers checksum.plim, so the record has no line for the two signature files.
    unit = make_updatable_unit(make_appliance, pliminfo=pliminfo)
    sign(unit, keys["release"][0])
    trust(unit, keys["release"][1])
    record = unit.read_text(PATCH_DIR + "/checksum.plim")
    result = unit.run([UPDATER])
    assert (result.returncode, unit.progress()) == (0, ("R", 0)), unit.syslog_texts()[-8:]
    assert any(BACKED_UP_LINE in t for t in unit.syslog_texts())

    copied = recover_files(unit)
    new_record = copied.pop("checksum.plim").decode()
    assert sorted(copied) == sorted(BACKED_UP + SIGNATURE_FILES)
    for name in SIGNATURE_FILES:
        assert copied[name] == unit.read_file(PATCH_DIR + "/" + name)
    assert lines(new_record) == lines(record_lines_for(record, BACKED_UP))
    assert check(unit) == 0


@pytest.mark.parametrize("pliminfo", [DEFAULT_PLIMINFO, DUAL_HEAD], ids=["single-head", "dual-head"])
def test_a_name_with_blanks_reaches_the_recover_patch(make_appliance, pliminfo):
    # The record line of "a  b" carries the name as the checksum tool prints it, blanks and all; the
    # lines of "a" and "b" are not its lines.
    extra = {"a": b"1", "b": b"2", "a__b": b"3"}
    unit = make_updatable_unit(make_appliance, files=patch_files(extra=extra), pliminfo=pliminfo)
    record = unit.read_text(PATCH_DIR + "/checksum.plim").replace(" a__b ", " a  b ")
    unit.write_file(PATCH_DIR + "/checksum.plim", record)
    unit.sh("mv '%s/a__b' '%s/a  b'" % (PATCH_DIR, PATCH_DIR))
    result = unit.run([UPDATER])
    assert (result.returncode, unit.progress()) == (0, ("R", 0)), unit.syslog_texts()[-8:]
    assert any(BACKED_UP_LINE in t for t in unit.syslog_texts())

    copied = recover_files(unit)
    assert copied["a  b"] == b"3"
    own = [line for line in record.splitlines() if " a  b " in line]
    others = [line for line in record.splitlines()
              if " a  b " not in line and line.split()[2] in BACKED_UP + ("a", "b")]
    assert len(own) == 1 and len(others) == len(BACKED_UP) + 2
    assert lines(copied["checksum.plim"].decode()) == sorted(own + others)
    assert check(unit) == 0


def test_a_file_at_the_recover_folder_s_parent_is_not_a_failed_clear(make_appliance):
    # rm -rf takes a path below a file as absent; the folder then cannot be made, which is logged.
    unit = make_updatable_unit(make_appliance, system_files={".plim": b"a file"})
    result = unit.run([UPDATER])
    assert (result.returncode, unit.progress()) == (0, ("R", 0)), unit.syslog_texts()[-8:]
    texts = unit.syslog_texts()
    assert not any("fail to clear plim boot folder" in t for t in texts), texts
    assert any(t.endswith(" fail to make plim boot folder (/tmpRoot/.plim/patch.new).") for t in texts), texts
    assert unit.system_files()[".plim"] == b"a file"
    assert not root_mounted(unit)


def test_patch_file_names_are_never_run_or_read_as_options(make_appliance):
    hostile = {"$(touch${IFS}pwned)": b"one", "`touch${IFS}pwned`": b"two", "-v": b"three", "--help": b"four"}
    unit = make_updatable_unit(make_appliance, files=patch_files(extra=hostile))
    result = unit.run([UPDATER])
    assert result.returncode == 0, unit.syslog_texts()
    copied = recover_files(unit)
    for name, data in hostile.items():
        assert copied[name] == data
    for directory in ("/", "/tmp", "/volume1/upd@te", "/volume1"):
        assert not unit.exists(directory.rstrip("/") + "/pwned"), directory
    assert check(unit) == 0


def test_a_name_with_a_blank_stays_one_name(make_appliance):
    # The patch tool cannot record "a b"; split at the blank, "a" would be found in the record.
    unit = make_updatable_unit(make_appliance, files=patch_files(extra={"a": b"1", "b": b"2"}))
    unit.write_file("/volume1/upd@te/a b", "3")
    unit.write_file("/tmp/.not.dualhead", "")
    result = unit.run([UPDATER])
    assert result.returncode == 0, unit.syslog_texts()
    assert any("failed to get checksum, file(a b), Error[1]" in t for t in unit.syslog_texts())
    assert "checksum.plim" not in recover_files(unit)


def test_scratch_record_is_never_written_through_a_planted_link(make_appliance):
    unit = make_updatable_unit(make_appliance)
    unit.write_file("/etc/victim", "victim\n")
    unit.sh("ln -s /etc/victim /tmp/checksum.plim.recover")
    result = unit.run([UPDATER])
    assert result.returncode == 0, unit.syslog_texts()
    assert unit.read_text("/etc/victim") == "victim\n"
    assert check(unit) == 0


# -- the -a check on a plain directory ------------------------------------------------------------

def sealed_copy(unit, root="/srv/disk"):
    directory = root + "/" + RECOVER
    unit.write_file(directory + "/zImage", b"kernel" * 100)
    unit.write_file(directory + "/rd.gz", b"ramdisk" * 100)
    mkpatch(unit, "checksum", directory)
    return directory


@pytest.mark.parametrize("damage, status", [
    (None, 0),
    ("rm {d}/checksum.plim", 255),
    ("printf x >> {d}/zImage", 255),
    ("rm {d}/rd.gz", 255),
    ("rm -r /srv/disk/.plim", 255),
    (": > {d}/checksum.plim", 255),
])
def test_recover_check(make_appliance, damage, status):
    appliance = make_appliance(patch={})
    directory = sealed_copy(appliance)
    if damage:
        assert appliance.sh(damage.format(d=directory)).returncode == 0
    r = appliance.run([UPDATER, "-a", "/srv/disk"])
    assert r.returncode == status, appliance.syslog_texts()
    failed = [t for t in appliance.syslog_texts() if t.endswith(" fail to verify recover patch at " + directory)]
    assert len(failed) == (1 if status else 0)
    if status:
        assert failed[0].startswith("updater:")
    # Nothing is changed or mounted by the check.
    assert not root_mounted(appliance)


def test_recover_check_in_a_network_install(make_appliance):
    unit = make_appliance(network_install=True, patch={})
    directory = sealed_copy(unit)
    assert unit.run([UPDATER, "-a", "/srv/disk"]).returncode == 0
    unit.sh("rm %s/checksum.plim" % directory)
    assert unit.run([UPDATER, "-a", "/srv/disk"]).returncode == 255
