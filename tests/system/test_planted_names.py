"""Objects an ordinary user planted at the fixed /tmp names the updater writes: a link to one of the
user's files, a FIFO nobody reads, a hard link, or a file of the user's with forged content. The
updater runs as root; none of them may be written through, block the run, or stand in for the true
result that the update service reads."""

import re
import stat
import time

import pytest

from appliance import DEFAULT_PLIMINFO, DEFAULT_VERSION
from appliance.full_patch import UPDATER, make_updatable_unit, old_boot_files, patch_scenario
from test_recover_patch import sealed_copy
from test_soft_check import CASES, soft_unit

USER = 1000
VICTIM_DIRS = ("/home/victim", "/tmp/victim")   # a hard link needs one on the same file system as /tmp
VICTIM = "/home/victim/notes"
VICTIM_DIR = "/home/victim/mnt"                 # what a link at /tmp/bootmnt points to
SAME_FS_VICTIM = "/tmp/victim/notes"
PWNED = "/tmp/pwned"
RUN_TIMEOUT = 60                                # a run takes seconds; this only catches a hang

PROGRESS = "/tmp/update.progress"
MESSAGE = "/tmp/update.message"
REASON = "/tmp/customized_reason"
CKSUM = "/tmp/cksum.tmp"
BOOT_RECORD = "/tmp/checksum.plim.tmp"
RECOVER_RECORD = "/tmp/checksum.plim.recover"
DUMP_SCRIPT = "/tmp/.@DDPGDUMP.sh"
BOOTMNT = "/tmp/bootmnt"
DUALHEAD = "/tmp/.dualhead"
NOT_DUALHEAD = "/tmp/.not.dualhead"

# What a planted regular file holds: for the progress file the forged success, for the dump script
# a command that must never run as root.
FORGED = {
    PROGRESS: "R:0:      ",
    MESSAGE: 'extramsg="all is well"\n',
    REASON: "can_continue=yes\nreason=\n",
    CKSUM: "1 1 /tmp/bootmnt/zImage\n",
    BOOT_RECORD: "1 1 zImage 1\n",
    RECOVER_RECORD: "1 1 zImage 1\n",
    DUMP_SCRIPT: "#!/bin/sh\ntouch %s\n" % PWNED,
    BOOTMNT: "",
    DUALHEAD: "",
    NOT_DUALHEAD: "",
}


def as_user(unit, script):
    r = unit.run(["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups",
                  "/bin/sh", "-c", script])
    assert r.returncode == 0, r.stderr


def lay_victims(unit):
    for directory in VICTIM_DIRS:
        unit.fs.makedirs(directory)
    unit.write_file(VICTIM, "the user's own notes\n", 0o640)
    unit.write_file(VICTIM_DIR + "/keep", "kept\n", 0o600)
    unit.write_file(SAME_FS_VICTIM, "more notes\n", 0o604)
    assert unit.sh("chown -R %d:%d %s" % (USER, USER, " ".join(VICTIM_DIRS))).returncode == 0


def victims(unit):
    """{path: (mode, bytes)} of everything below the victims' directories."""
    state = {}
    for directory in VICTIM_DIRS:
        for rel, data in unit.fs.files(directory).items():
            path = directory + "/" + rel
            state[path] = (unit.fs.lstat(path).st_mode, data)
    return state


def plant(unit, name, kind):
    quoted = "'%s'" % name
    if kind == "link":
        as_user(unit, "ln -s %s %s" % (VICTIM_DIR if name == BOOTMNT else VICTIM, quoted))
    elif kind == "hardlink":
        as_user(unit, "ln %s %s" % (SAME_FS_VICTIM, quoted))
    elif kind == "fifo":
        as_user(unit, "mkfifo -m 0666 %s" % quoted)
    elif kind == "file":
        as_user(unit, "printf '%%s' '%s' > %s && chmod 0755 %s" % (FORGED[name], quoted, quoted))
    elif kind == "dir":
        as_user(unit, "mkdir -m 0777 %s && echo planted > %s/planted" % (quoted, quoted))
    else:
        raise ValueError(kind)


def assert_replaced_or_gone(unit, name):
    """Where the updater wrote a name, nothing of the user's is left there."""
    try:
        st = unit.fs.lstat(name)
    except FileNotFoundError:
        assert name != BOOTMNT, "no mount point left"
        return
    left = "%s left as mode %o, uid %d, %d links" % (name, st.st_mode, st.st_uid, st.st_nlink)
    if name == BOOTMNT:
        assert stat.S_ISDIR(st.st_mode) and st.st_uid == 0, left
    else:
        assert stat.S_ISREG(st.st_mode) and st.st_uid == 0 and st.st_nlink == 1, left


def nothing_mounted_at_bootmnt(unit):
    return unit.sh("grep -q ' /tmp/bootmnt ' /proc/mounts").returncode != 0


# -- scenarios: how a unit is made and run, and what the update service must read afterwards ------

def dump_standins(unit):
    """The database start script and dump tool of a unit whose installed build still needs a dump."""
    unit.write_file("/usr/plim/etc.defaults/rc.sysv/S20pgsql.sh",
                    "#!/bin/sh\necho \"$1\" >> /tmp/pgsql.calls\n", 0o755)
    unit.write_file("/usr/bin/pg_dumpall", "#!/bin/sh\necho dumped >> /tmp/pgsql.calls\n", 0o755)


def updated(unit, r):
    assert r.returncode == 0, unit.syslog_texts()
    assert unit.progress() == ("R", 0)


def make_update(make_appliance):
    return make_updatable_unit(make_appliance), [UPDATER], updated


def make_refused(make_appliance):
    # An installed system too old for this patch: the upgrade-path check refuses with a message.
    unit = make_appliance(patch=patch_scenario(), boot2={"files": old_boot_files()},
                          version=dict(DEFAULT_VERSION, buildnumber="5000", majorversion="5", minorversion="2"))

    def refused(unit, r):
        assert r.returncode == 20, unit.syslog_texts()
        assert unit.progress() == ("A", -20)
        assert unit.message() == {"extramsg": "Please upgrade to KLS 5.2-5565 first."}
        assert unit.boot_files(2) == old_boot_files()
    return unit, [UPDATER], refused


def make_group_dump(make_appliance):
    unit = make_updatable_unit(make_appliance, version=dict(DEFAULT_VERSION, buildnumber="5873"))
    dump_standins(unit)

    def dumped(unit, r):
        updated(unit, r)
        assert unit.read_text("/tmp/pgsql.calls") == "start\ndumped\nstop\n"
    return unit, [UPDATER, "-g"], dumped


def make_soft_check(make_appliance):
    scenario, status, can_continue, reason = CASES["one incompatible"]
    unit = soft_unit(make_appliance, **scenario)

    def answered(unit, r):
        assert r.returncode == status, unit.syslog_texts()
        assert unit.reason() == {"can_continue": can_continue, "reason": reason}
    return unit, [UPDATER, "-p"], answered


def make_hook(stage):
    def make(make_appliance):
        def ran(unit, r):
            assert r.returncode == 0, unit.syslog_texts()
        return make_appliance(patch={}), [UPDATER, "-k", stage], ran
    return make


def make_recover_check(make_appliance):
    unit = make_appliance(patch={})
    sealed_copy(unit)

    def verified(unit, r):
        assert r.returncode == 0, unit.syslog_texts()
    return unit, [UPDATER, "-a", "/srv/disk"], verified


def make_backup_failure(dual_head):
    """A recover-patch backup that fails on a patch file its record does not list: only then is the
    dual-head flag read, and its answer decides between success and status 61."""
    def make(make_appliance):
        pliminfo = dict(DEFAULT_PLIMINFO, support_dual_head="yes" if dual_head else "no")
        unit = make_updatable_unit(make_appliance, pliminfo=pliminfo, unsealed={"unlisted.bin": b"x"})

        def judged(unit, r):
            if dual_head:
                assert r.returncode == 61, unit.syslog_texts()
                assert unit.progress() == ("C", -61)
                assert unit.boot_files(2)["zImage"] == old_boot_files()["zImage"]
            else:
                updated(unit, r)
        return unit, [UPDATER], judged
    return make


SCENARIOS = {
    "update": make_update,
    "refused update": make_refused,
    "group update with dump": make_group_dump,
    "soft check": make_soft_check,
    "pre hook": make_hook("pre"),
    "post hook": make_hook("post"),
    "recover check": make_recover_check,
    "single-head backup failure": make_backup_failure(False),
    "dual-head backup failure": make_backup_failure(True),
}

# The scenarios that write each name, and one that leaves it alone.
WRITERS = {
    PROGRESS: (["update", "refused update", "group update with dump"], "pre hook"),
    MESSAGE: (["refused update"], "post hook"),
    REASON: (["soft check"], "update"),
    CKSUM: (["update", "recover check"], "soft check"),
    BOOT_RECORD: (["update"], "recover check"),
    RECOVER_RECORD: (["update"], "group update with dump"),
    DUMP_SCRIPT: (["group update with dump"], "update"),
    BOOTMNT: (["update"], "refused update"),
    # Each marker is written by the scenario whose answer it records, and must not be believed by the
    # other one.
    DUALHEAD: (["dual-head backup failure"], "single-head backup failure"),
    NOT_DUALHEAD: (["single-head backup failure"], "dual-head backup failure"),
}
REPORTING = (PROGRESS, MESSAGE, REASON)


def plants(name):
    kinds = ["link", "fifo", "file"]
    if name in REPORTING:
        kinds.append("hardlink")
    if name == BOOTMNT:
        kinds.append("dir")
    return kinds


def rows():
    for name, (writers, bystander) in WRITERS.items():
        for scenario in writers:
            for kind in plants(name):
                yield pytest.param(name, kind, scenario, True, id="%s-%s-%s" % (name[5:], kind, scenario))
        kinds = plants(name) if name in (DUALHEAD, NOT_DUALHEAD) else ["link"]
        for kind in kinds:
            yield pytest.param(name, kind, bystander, False, id="%s-%s-%s-unwritten" % (name[5:], kind, bystander))


@pytest.mark.parametrize("name, kind, scenario, writes", rows())
def test_planted_object(make_appliance, name, kind, scenario, writes):
    unit, argv, outcome = SCENARIOS[scenario](make_appliance)
    lay_victims(unit)
    plant(unit, name, kind)
    before = victims(unit)
    r = unit.run(argv, timeout=RUN_TIMEOUT)
    assert victims(unit) == before
    assert not unit.exists(PWNED)
    assert nothing_mounted_at_bootmnt(unit)
    if writes:
        assert_replaced_or_gone(unit, name)
    outcome(unit, r)


# -- a reader that holds the progress file's lock through the whole run ----------------------------

HOLDER = """
import fcntl, os, signal
fd = os.open("/tmp/update.progress", os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
open("/tmp/holder.ready", "w").close()
signal.pause()
"""


def test_final_record_reaches_a_progress_file_locked_by_another_user(make_appliance):
    unit = make_updatable_unit(make_appliance)
    unit.write_file(PROGRESS, "C:50:      ", 0o644)
    holder = unit.start(["setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups",
                         "/usr/bin/python3", "-c", HOLDER], preload_nosleep=False)
    deadline = time.monotonic() + 30
    while not unit.exists("/tmp/holder.ready"):
        assert holder.poll() is None, holder.stderr.read()
        assert time.monotonic() < deadline
        time.sleep(0.05)
    r = unit.run([UPDATER], timeout=RUN_TIMEOUT)
    assert holder.poll() is None          # the lock was held to the end
    assert_replaced_or_gone(unit, PROGRESS)
    updated(unit, r)
    assert re.fullmatch(r"R:0: *", unit.read_text(PROGRESS))
