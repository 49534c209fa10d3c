"""Files the program reads from outside, made hostile: a FIFO nobody writes, a link to /dev/zero, 64 MiB
without a line feed, a line over the 64 KiB a line may have, a key/value or strings file over 1 MiB, a
service file over 4 MiB, and on the disks' system partition a link into the running system. Every run
ends within a bound with a failure status of its own (never a pass), a log line and its final output:
the final progress record of an update, nothing left mounted at /tmpRoot once the disks were read.

The files: the installed system's records on the disks' system partition (read under /tmpRoot by the
disk check -d and by an update in the network-install environment) and on this unit (/etc.defaults),
the run-time service file that a failed update's reason reset reads on build 7135
(/run/plimservice/service), and the patch's VERSION, checksum record and the soft check's strings file."""

import json
import shlex

import pytest

from appliance import DEFAULT_VERSION
from appliance.full_patch import PATCH_DIR, PATCH_VERSION, UPDATER, make_updatable_unit, patch_files
from test_disk_check import disk_system
from test_soft_check import soft_unit
from test_update_flow import FAILED, SERVICE

# A run still going after this long has hung; the bound is not a speed measurement.
BOUND = 60
DISK_MOUNT = "/tmp/disk"   # where the test mounts the disks' system partition to lay its files
RUNTIME = "/run/plimservice/service/pkgsvc.cfg"

# Shell commands that turn the file at {p} into a hostile one.
SHAPES = {
    "fifo": "rm -f {p} && mkfifo {p}",
    "zero": "rm -f {p} && ln -s /dev/zero {p}",
    "huge": "head -c 64M /dev/zero | tr '\\000' x > {p}",
    # The good text after a line of 96 KiB: a reader without a line limit still finds every key.
    "long": "{{ head -c 96K /dev/zero | tr '\\000' '#'; echo; cat {p}; }} > {p}.new && mv {p}.new {p}",
    # Over 1 MiB in lines of 1 KiB after the good text: a reader that only limits lines finds every key.
    "big": "{{ cat {p}; head -c 1200K /dev/zero | tr '\\000' '#' | fold -w 1023; }} > {p}.new && mv {p}.new {p}",
    # On the disk: the file is a link to the running system's file of the same name.
    "link": "rm -f {p} && ln -s {target} {p}",
}


def shape(kind, path, target=""):
    return SHAPES[kind].format(p=shlex.quote(path), target=shlex.quote(target))


def mounted(unit, point):
    return unit.sh("grep -q ' %s ' /proc/mounts" % point).returncode == 0


# -- the places: each makes a unit, lays the hostile file and runs the reader's mode ----------------

# The disks' system partition, with room for a file of 64 MiB.
DISK = dict(system_files=disk_system(), partitions=[{"size_mib": 96, "type": "83", "fs": "ext4"}])


def lay_on_disk(unit, name, kind):
    """Makes etc.defaults/<name> of the disks' system partition hostile, through a mount of its own."""
    path = "%s/etc.defaults/%s" % (DISK_MOUNT, name)
    lay = unit.sh("mkdir -p {m} && mount /dev/sda1 {m} && {{ {s}; }}; rc=$?; umount {m}; exit $rc".format(
        m=DISK_MOUNT, s=shape(kind, path, "/etc.defaults/" + name)))
    assert lay.returncode == 0, lay.stderr


def disk_check(make_appliance, name, kind):
    """-d with the disk's etc.defaults/<name> made hostile."""
    unit = make_appliance(network_install=True, patch={"version": PATCH_VERSION}, **DISK)
    lay_on_disk(unit, name, kind)
    result = unit.run([UPDATER, "-d", PATCH_DIR], timeout=BOUND)
    assert not mounted(unit, "/tmpRoot"), "the system partition was left mounted"
    return unit, result


def network_install_update(make_appliance, name, kind):
    """An update in the network-install environment, which compares the patch with the system on the
    disks too, with the disk's etc.defaults/<name> made hostile."""
    unit = make_updatable_unit(make_appliance, network_install=True, **DISK)
    lay_on_disk(unit, name, kind)
    result = unit.run([UPDATER], timeout=BOUND)
    assert not mounted(unit, "/tmpRoot"), "the system partition was left mounted"
    return unit, result


def update_with_system_file(make_appliance, name, kind):
    """An update with /etc.defaults/<name> of this unit made hostile."""
    unit = make_updatable_unit(make_appliance)
    assert unit.sh(shape(kind, "/etc.defaults/" + name)).returncode == 0
    return unit, unit.run([UPDATER], timeout=BOUND)


def update_with_runtime_service_file(make_appliance, kind):
    """A failing update on build 7135, whose failure tail resets the packages' service reasons, with the
    run-time file of a package's service made hostile."""
    unit = make_appliance(patch={"files": patch_files(), "version": None},
                          version=dict(DEFAULT_VERSION, buildnumber="7135"))
    unit.write_service("pkgsvc", SERVICE, runtime={"custom": ["kls-upgrade", "other"]})
    if kind == "json over 4 MiB":
        # Well-formed: only its size is wrong.
        unit.write_file(RUNTIME, json.dumps({"custom": ["kls-upgrade", "other"], "pad": "x" * (5 << 20)}))
    else:
        assert unit.sh(shape(kind, RUNTIME)).returncode == 0
    return unit, unit.run([UPDATER], timeout=BOUND)


def update_with_patch_file(make_appliance, name, kind):
    """An update with the patch's <name> made hostile after the patch was sealed."""
    unit = make_updatable_unit(make_appliance)
    assert unit.sh(shape(kind, "%s/%s" % (PATCH_DIR, name))).returncode == 0
    return unit, unit.run([UPDATER], timeout=BOUND)


def soft_check_with_strings(make_appliance, kind):
    """-p with an incompatible package installed (so every text is looked up) and the strings file of
    the user's language made hostile."""
    unit = soft_unit(make_appliance, rows=(0,))
    assert unit.sh(shape(kind, PATCH_DIR + "/texts/enu/strings")).returncode == 0
    return unit, unit.run([UPDATER, "-p"], timeout=BOUND)


# -- the table ---------------------------------------------------------------------------------------

# Log lines: the readers' refusals of a file over its limits.
TOO_LARGE = "{f} is larger than a key=value file may be"
SERVICE_TOO_LARGE = RUNTIME + " is larger than a service file may be"


def row(id, place, args, outcome, log):
    """outcome: the exit status (-d, -p) or (letter, status) of the update's final record; log: the text,
    or the texts, that one of the run's syslog lines holds."""
    return pytest.param(place, args, outcome, log, id=id)


def disk_log(name):
    """A refusal of the disk's file, whichever check refused it."""
    return ("/tmpRoot/", "/etc.defaults/" + name, "refused")


def system_log(kind, name, code):
    if kind in ("huge", "long", "big"):
        return (TOO_LARGE.format(f=""), "/etc.defaults/" + name)
    return ("fail to read %s in " % ("company" if code == 8 else "major version"), "/etc.defaults/" + name)


ROWS = (
    # The disk check's FIFO, /dev/zero and in-unit links and a 2 MiB VERSION, and a FIFO info file, are
    # in test_disk_check.py.
    [row("disk-VERSION-" + k, disk_check, ("VERSION", k), 6, disk_log("VERSION")) for k in ("long", "big")]
    + [row("disk-pliminfo-" + k, disk_check, ("pliminfo.conf", k), 8, disk_log("pliminfo.conf"))
       for k in ("zero", "huge", "long", "big", "link")]
    + [row("network-install-VERSION-" + k, network_install_update, ("VERSION", k), ("A", 6), disk_log("VERSION"))
       for k in ("fifo", "long", "link")]
    + [row("etc-%s-%s" % (name, k), update_with_system_file, (name, k), ("A", code), system_log(k, name, code))
       for name, code in (("VERSION", 6), ("pliminfo.conf", 8)) for k in ("fifo", "zero", "huge", "long", "big")]
    # A FIFO and 5 MiB of blanks are in test_update_flow.py.
    + [row("run-service-" + k, update_with_runtime_service_file, (k,), ("A", 7), log)
       for k, log in (("zero", "Start reset reason for v.7135"), ("huge", SERVICE_TOO_LARGE),
                      ("json over 4 MiB", SERVICE_TOO_LARGE))]
    # The patch's VERSION as a FIFO, a device, a link to one or over 1 MiB is a hostile-patch case.
    + [row("patch-VERSION-" + k, update_with_patch_file, ("VERSION", k), ("A", 9), TOO_LARGE.format(f="VERSION"))
       for k in ("huge", "long")]
    + [row("patch-checksum.plim-huge", update_with_patch_file, ("checksum.plim", "huge"), ("P", 16),
           "Fail to get checksum. [/bin/grep -i zImage checksum.plim")]
    + [row("strings-" + k, soft_check_with_strings, (k,), 62,
           "Failed to get strings!" if k in ("fifo", "zero") else TOO_LARGE.format(f=PATCH_DIR + "/texts/enu/strings"))
       for k in ("fifo", "zero", "huge", "long", "big")]
)


@pytest.mark.parametrize("place, args, outcome, log", ROWS)
def test_hostile_file_is_refused_within_the_bound(make_appliance, place, args, outcome, log):
    unit, result = place(make_appliance, *args)
    texts = unit.syslog_texts()
    if isinstance(outcome, tuple):
        letter, status = outcome
        assert (result.returncode, unit.progress()) == (status, (letter, -status)), texts[-6:]
        assert unit.update_log()[-1] == FAILED % status
        assert unit.install_flag_level() == 0
    else:
        assert result.returncode == outcome, texts[-6:]
    parts = (log,) if isinstance(log, str) else log
    assert any(all(part in t for part in parts) for t in texts), texts
