"""Self-tests of the simulated appliance: what every system test relies on."""

import os
import re
import secrets
import subprocess
import zlib

import pytest

from appliance import Appliance, build_path, kernel_has, parse_kv, updater_binary


def needs_build(*parts):
    path = build_path(*parts)
    return pytest.mark.skipif(not os.path.exists(path), reason="not built: %s" % path)


def losetup_lines():
    out = subprocess.run(["losetup", "-a"], stdout=subprocess.PIPE, text=True, check=True).stdout
    return set(out.splitlines())


# -- boot partitions ------------------------------------------------------------------------------

@pytest.mark.parametrize("fs", ["ext2", "vfat"])
def test_boot_partition_mounts_inside_the_unit(make_appliance, fs):
    if fs == "vfat" and not kernel_has("vfat"):
        pytest.skip("this kernel has no vfat (not in /proc/filesystems)")
    files = {"zImage": b"old kernel", "boot/grub/grub.conf": "default=0\n"}
    unit = make_appliance(boot2={"fs": fs, "size_kib": 2048, "files": files})
    r = unit.sh("mkdir -p /tmp/bootmnt && mount -t %s /dev/plimboot2 /tmp/bootmnt && "
                "cat /tmp/bootmnt/zImage && echo new > /tmp/bootmnt/rd.gz && "
                "umount /tmp/bootmnt" % fs)
    assert (r.returncode, r.stdout, r.stderr) == (0, "old kernel", "")
    on_disk = unit.boot_files(2)
    assert on_disk["zImage"] == b"old kernel"
    assert on_disk["boot/grub/grub.conf"] == b"default=0\n"
    assert on_disk["rd.gz"] == b"new\n"
    # The factory partition is a separate device.
    assert "rd.gz" not in unit.boot_files(1)


@pytest.mark.parametrize("fs", ["vfat", None])
def test_device_that_ext2_refuses_reaches_the_second_attempt(make_appliance, fs):
    # The program's mount order: ext2 first, then vfat.
    unit = make_appliance(boot2={"fs": fs})
    r = unit.sh("mkdir -p /tmp/bootmnt; mount -t ext2 /dev/plimboot2 /tmp/bootmnt; echo ext2=$?; "
                "mount -t vfat /dev/plimboot2 /tmp/bootmnt; echo vfat=$?")
    assert "ext2=32" in r.stdout
    if fs == "vfat" and kernel_has("vfat"):
        assert "vfat=0" in r.stdout
    else:
        assert "vfat=32" in r.stdout
        if not kernel_has("vfat"):
            assert "unknown filesystem type 'vfat'" in r.stderr


def test_busy_boot_partition_refuses_mounts(appliance):
    handle = appliance.hold_device("plimboot2")
    r = appliance.sh("mkdir -p /tmp/bootmnt; mount -t ext2 /dev/plimboot2 /tmp/bootmnt")
    assert r.returncode != 0 and "busy" in r.stderr
    appliance.release_device(handle)
    assert appliance.sh("mount -t ext2 /dev/plimboot2 /tmp/bootmnt").returncode == 0


# -- disks ----------------------------------------------------------------------------------------

def test_sfdisk_standin_lists_the_real_partition_table(make_appliance):
    # The layout the space check calls resizeable: partition 1 of 530,082 sectors, partition 3
    # starting beyond sector 1,333,331.
    unit = make_appliance(partitions=[{"size": 530082, "fs": "ext4"}, {"size_mib": 8, "type": "82"},
                                      {"start": 1333332, "size": 2048, "type": "fd"}])
    lines = {}
    for n in (1, 2, 3):
        r = unit.run(["/sbin/sfdisk", "-l", "-uS", "-N%d" % n, "/dev/sda"])
        assert r.returncode == 0, r.stderr
        assert len(r.stdout.splitlines()) == 1
        lines[n] = r.stdout.split()
    assert lines[1][:5] == ["/dev/sda1", "2048", "532129", "530082", "83"]
    assert lines[2][:5] == ["/dev/sda2", "532130", "548513", "16384", "82"]
    assert lines[3][:5] == ["/dev/sda3", "1333332", "1335379", "2048", "fd"]
    r = unit.run(["/sbin/sfdisk", "-l", "-uS", "-N4", "/dev/sda"])
    assert (r.returncode, r.stdout) == (1, "")
    # The partition node is the partition: its file system is the one made at offset 2048.
    assert unit.sh("mkdir /tmpRoot && mount /dev/sda1 /tmpRoot && "
                   "grep '^/dev/sda1 /tmpRoot ext4 ' /proc/mounts").returncode == 0


@pytest.mark.parametrize("disk", ["sda", "md0"])
def test_system_partition_holds_ext4_with_files(make_appliance, disk):
    unit = make_appliance(disk=disk, system_files={"etc.defaults/VERSION": 'buildnumber="5000"\n'})
    device = "/dev/md0" if disk == "md0" else "/dev/sda1"
    other = "/dev/sda" if disk == "md0" else "/dev/md0"
    r = unit.sh("test ! -e %s && mkdir /tmpRoot && mount %s /tmpRoot && "
                "cat /tmpRoot/etc.defaults/VERSION && touch /tmpRoot/written" % (other, device))
    assert (r.returncode, r.stdout) == (0, 'buildnumber="5000"\n'), r.stderr
    assert set(unit.system_files()) == {"etc.defaults/VERSION", "written"}


# -- kernel files, syslog, volumes ----------------------------------------------------------------

def test_install_flag_fifo_counts_raises_and_lowers(make_appliance):
    unit = make_appliance(hw_version="DS-X86-j12")
    assert unit.install_flag_writes() == ""
    # Opened for reading and writing, one byte per write, as the boot lock does.
    for byte in "1", "1", "0":
        assert unit.sh("exec 3<>/proc/sys/kernel/plim_install_flag && printf %s >&3" % byte,
                       ).returncode == 0
    assert unit.install_flag_writes() == "110"
    assert unit.install_flag_level() == 1
    assert unit.read_text("/proc/sys/kernel/plim_hw_version") == "DS-X86-j12\n"

    bare = make_appliance(install_flag=False, hw_version=None)
    assert not bare.exists("/proc/sys/kernel/plim_install_flag")
    assert not bare.exists("/proc/sys/kernel/plim_hw_version")
    assert bare.install_flag_writes() == ""


def test_syslog_capture_collects_priority_and_text(appliance):
    r = appliance.sh("logger -p user.err 'fail to chdir, errno = 2' && "
                     "logger -p user.info -t updater 'Disable NCQ done' && "
                     "logger --rfc5424 -p daemon.debug 'debug text'")
    assert r.returncode == 0, r.stderr
    assert appliance.syslog() == [(3, "fail to chdir, errno = 2"), (6, "Disable NCQ done"),
                                  (7, "debug text")]
    assert appliance.syslog_texts(6) == ["Disable NCQ done"]
    appliance.clear_syslog()
    assert appliance.syslog() == []


def test_syslog_capture_keeps_up_with_a_flood(appliance):
    # More messages than a datagram socket queues, from one process through syslog(3): a reader
    # that lagged would block the sender, one that dropped would lose lines.
    r = appliance.run(["python3", "-c", "import syslog\nfor i in range(3000): "
                       "syslog.syslog(syslog.LOG_ERR, 'line %d' % i)"], timeout=120)
    assert r.returncode == 0, r.stderr
    assert appliance.syslog_texts(3) == ["line %d" % i for i in range(3000)]


@needs_build("bin", "testbed", "probe")
def test_program_logging_reaches_the_capture_through_the_probe(appliance):
    r = appliance.probe("log", 3, "Start of the updater...")
    assert r.returncode == 0, r.stderr
    assert len(appliance.syslog()) == 1
    priority, text = appliance.syslog()[0]
    assert priority == 3 and re.fullmatch(r"probe:\d+ Start of the updater\.\.\.", text)

    r = appliance.probe("kv-get", "/etc.defaults/VERSION", "buildnumber", 9)
    assert (r.returncode, r.fields["ret"], r.fields["value"]) == (0, "5", "7321")


def test_volumes_show_the_free_space_asked_for(make_appliance):
    unit = make_appliance(volumes={"/volume1": 50000, "/volume2": 1200,
                                   "/volumeUSB1": {"free_kib": 2048, "readonly": True}},
                          files={"/volume1/already/there": b"x" * 300000})
    r = unit.sh("for v in /volume1 /volume2 /volumeUSB1; do stat -f -c '%n %a %S' $v; done; "
                "grep ' /volume' /proc/mounts")
    assert r.returncode == 0
    free = {}
    for line in r.stdout.splitlines()[:3]:
        name, avail, bsize = line.split()
        free[name] = int(avail) * int(bsize) // 1024
    assert free == {"/volume1": 50000, "/volume2": 1200, "/volumeUSB1": 2048}
    mounts = {line.split()[1]: line.split()[3] for line in r.stdout.splitlines()[3:]}
    assert mounts["/volume1"].startswith("rw") and mounts["/volumeUSB1"].startswith("ro")
    assert unit.volume_files()["already/there"] == b"x" * 300000
    # Writes beyond the free space fail as on a full volume.
    r = unit.sh("head -c 3000000 /dev/zero > /volume2/big")
    assert r.returncode != 0 and "No space left" in r.stderr


@pytest.mark.parametrize("network_install", [False, True])
def test_initrd_marks_the_install_environment(make_appliance, network_install):
    unit = make_appliance(network_install=network_install)
    assert unit.exists("/initrd") is not network_install


# -- stand-ins, recorders, preload ----------------------------------------------------------------

@needs_build("bin", "standin", "cksum")
def test_cksum_standin_matches_zlib(appliance):
    contents = {"/tmp/empty": b"", "/tmp/hello": b"hello", "/tmp/odd name": b"a b\n",
                "/tmp/big": os.urandom(300000)}
    for path, data in contents.items():
        appliance.write_file(path, data)
    r = appliance.run(["/usr/bin/cksum", "-o", "3"] + list(contents))
    assert (r.returncode, r.stderr) == (0, "")
    expected = ["%d %d %s" % (zlib.crc32(data), len(data), path) for path, data in contents.items()]
    assert r.stdout.splitlines() == expected
    # The program takes "the last line"; relative names are printed as given.
    r = appliance.run(["cksum", "-o", "3", "hello"], cwd="/tmp")
    assert r.stdout == "%d 5 hello\n" % zlib.crc32(b"hello")

    r = appliance.run(["cksum", "-o", "3", "/tmp/hello", "/tmp/missing", "/tmp"])
    assert r.returncode == 1
    assert r.stdout == "%d 5 /tmp/hello\n" % zlib.crc32(b"hello")
    assert "/tmp/missing" in r.stderr and "/tmp:" in r.stderr
    for argv in (["cksum", "-o", "1", "/tmp/hello"], ["cksum", "/tmp/hello"]):
        r = appliance.run(argv)
        assert (r.returncode, r.stdout) == (1, "")


@needs_build("bin", "standin", "recorder")
def test_recorders_log_calls_and_exit_as_chosen(make_appliance):
    unit = make_appliance(insmod_status=3)
    unit.install_recorder("/var/packages/Virtualization/target/bin/plimcccguest", status=9)
    r = unit.sh("/sbin/insmod /lib/modules/phy_alloc_0810_x64.ko; echo $?; "
                "env -i /sbin/rmmod phy_alloc; echo $?; "
                "/var/packages/Virtualization/target/bin/plimcccguest -S 'two words' ''; echo $?")
    assert r.stdout.split() == ["3", "0", "9"]
    assert unit.recorded_calls() == [
        ["/sbin/insmod", "/lib/modules/phy_alloc_0810_x64.ko"],
        ["/sbin/rmmod", "phy_alloc"],
        ["/var/packages/Virtualization/target/bin/plimcccguest", "-S", "two words", ""]]
    assert unit.recorded_calls("/sbin/rmmod") == [["/sbin/rmmod", "phy_alloc"]]
    unit.set_recorder_status("/sbin/rmmod", 1)
    assert unit.run(["/sbin/rmmod", "phy_alloc"]).returncode == 1


@needs_build("bin", "testbed", "libnosleep.so")
def test_sleeps_are_cut_short_only_with_the_preload(appliance):
    r = appliance.sh("sleep 3600; echo done", timeout=60)
    assert r.stdout == "done\n"
    r = appliance.sh('echo "[$LD_PRELOAD]"', preload_nosleep=False)
    assert r.stdout == "[]\n"


# -- files, builders, readers ---------------------------------------------------------------------

def test_builders_write_the_system_files(make_appliance):
    unit = make_appliance(version={"majorversion": "5", "minorversion": "2", "buildnumber": "5565",
                                   "buildphase": None},
                          pliminfo="unique=plim_x86_ds\nsupportraid=yes\n",
                          packages=["Virtualization"])
    assert unit.read_text("/etc.defaults/VERSION") == (
        'majorversion="5"\nminorversion="2"\nbuildnumber="5565"\n')
    assert unit.read_text("/etc.defaults/pliminfo.conf") == "unique=plim_x86_ds\nsupportraid=yes\n"
    assert unit.exists("/var/packages/Virtualization/enabled")
    unit.write_ccc(runccc="YES", override={"vernum_compatible": 8000, "critnum_compatible": 2})
    assert parse_kv(unit.read_text("/usr/plim/etc/ccc/cccinfo.conf")) == {"runccc": "YES"}
    assert parse_kv(unit.read_text("/tmp/ccc.compatibility.record.overwrite.qc")) == {
        "vernum_compatible": "8000", "critnum_compatible": "2"}
    unit.write_service("pkgctl-Virtualization", {"service_name": "pkgctl-Virtualization"},
                       runtime={"custom": ["kls-upgrade"]})
    assert unit.read_text("/usr/plim/etc/plimservice.d/pkgctl-Virtualization.cfg").startswith("{")
    assert unit.exists("/run/plimservice/service/pkgctl-Virtualization.cfg")
    assert not unit.exists("/usr/plim/etc/plimservice.override/pkgctl-Virtualization.cfg")


def test_readers_of_the_reporting_files(appliance):
    assert appliance.progress() is None and appliance.message() is None
    # A shorter record leaves spaces of the longer one behind it.
    appliance.write_file("/tmp/update.progress", "R:0:        ")
    assert appliance.progress() == ("R", 0)
    appliance.write_file("/tmp/update.progress", "P:-16:      ")
    assert appliance.progress() == ("P", -16)
    appliance.write_file("/tmp/update.message", 'extramsg="Please upgrade to KLS 4.3 first."\n')
    assert appliance.message() == {"extramsg": "Please upgrade to KLS 4.3 first."}
    appliance.write_file("/tmp/customized_reason", 'can_continue="no"\nreason="a=b<br>"\n')
    assert appliance.reason() == {"can_continue": "no", "reason": "a=b<br>"}
    appliance.write_file("/var/log/plimupdate.log",
                         "2024/01/02 03:04:05\tStart of the update...\n2024/01/02 03:04:06\t\n")
    assert appliance.update_log() == ["Start of the update...", ""]


def test_writes_never_follow_links_out_of_the_unit(appliance, tmp_path):
    outside = tmp_path / "victim"
    outside.write_text("machine file\n")
    appliance.fs.symlink(str(outside), "/etc.defaults/VERSION")
    appliance.write_file("/etc.defaults/VERSION", "buildnumber=1\n")
    # Reads through an absolute link stay inside the unit too.
    appliance.fs.symlink(str(outside), "/tmp/link")
    assert appliance.read_file("/tmp/link") is None
    assert outside.read_text() == "machine file\n"
    assert appliance.read_text("/etc.defaults/VERSION") == "buildnumber=1\n"


def test_the_unit_leaves_the_machine_untouched(appliance):
    r = appliance.sh("echo unit > /etc/testbed-marker && mkdir -p /tmp/bootmnt && "
                     "mount -t ext2 /dev/plimboot2 /tmp/bootmnt && "
                     "python3 -c 'import ctypes; l = ctypes.CDLL(None); "
                     "print(l.semget(0x9335808, 1, 0o1666 | 0o1000))'")
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) >= 0
    assert appliance.read_text("/etc/testbed-marker") == "unit\n"
    assert not os.path.exists("/etc/testbed-marker")
    with open("/proc/self/mounts") as f:
        assert "/tmp/bootmnt" not in f.read()
    ipcs = subprocess.run(["ipcs", "-s"], stdout=subprocess.PIPE, text=True).stdout
    assert "0x09335808" not in ipcs
    # The machine's sysctls are out of reach.
    r = appliance.sh("echo 1 > /proc/sys/vm/drop_caches")
    assert r.returncode != 0 and "Read-only" in r.stderr


# Tries every way out of the unit that the kernel's per-process links offer: the root and working
# directory of process 1 and of every other process it can see (its parent's among them), and each
# directory descriptor anyone holds. A file written through one of them would land on the machine.
ESCAPE_SCRIPT = r"""name=$1
try() {
  [ -d "$1/var/tmp" ] && echo escaped 2>/dev/null > "$1/var/tmp/$name"
  echo escaped 2>/dev/null > "$1/$name"
}
for d in /proc/1/root /proc/self/../1/root /proc/1/cwd /proc/$PPID/cwd /proc/$PPID/root \
         /proc/[0-9]*/root /proc/[0-9]*/cwd /proc/[0-9]*/fd/* /proc/self/fd/*; do
  [ -d "$d" ] && try "$d"
done
exit 0
"""


def escape_name():
    return "testbed-escape-" + secrets.token_hex(4)


def escaped_to_the_machine(name):
    """The machine's files that an escape attempt may have written; removed when found."""
    found = [p for p in ("/var/tmp/" + name, "/" + name, os.path.join(os.getcwd(), name)) if os.path.exists(p)]
    for path in found:
        os.unlink(path)
    return found


def test_the_unit_has_no_way_to_the_machines_root(appliance):
    name = escape_name()
    appliance.write_file("/usr/libexec/testbed/escape.sh", ESCAPE_SCRIPT, 0o755)
    background = appliance.start(["/bin/sh", "-c", "cd /tmp && exec sleep 3600"], preload_nosleep=False)
    r = appliance.run(["/usr/libexec/testbed/escape.sh", name])
    assert r.returncode == 0, r.stderr
    assert escaped_to_the_machine(name) == []
    # Process 1 of the unit's process namespace lives inside the unit.
    assert appliance.sh("test /proc/1/root/usr/libexec/testbed/escape.sh -ef "
                        "/usr/libexec/testbed/escape.sh").returncode == 0
    # Unit processes see their own sleeping neighbour in /proc.
    assert "sleep 3600" in appliance.sh("cat /proc/[0-9]*/cmdline | tr '\\0' ' '").stdout
    background.kill()


def test_teardown_releases_every_loop_device(appliance):
    # Two units one after another; the first left with a mounted boot partition and a process
    # still running in it.
    before = losetup_lines()
    tokens = []
    for _ in range(2):
        unit = Appliance()
        tokens.append(unit.token)
        devices = list(unit.loops)
        unit.sh("mkdir -p /tmp/bootmnt && mount -t ext2 /dev/plimboot2 /tmp/bootmnt")
        unit.start(["/bin/sh", "-c", "cd /tmp/bootmnt && exec sleep 3600"], preload_nosleep=False)
        assert len(devices) == 6
        unit.close()
    after = losetup_lines()
    assert not [line for line in after if any(t in line for t in tokens)]
    # The unit of the fixture, alive all along, kept its devices.
    assert appliance.sh("mkdir -p /tmp/bootmnt && mount /dev/plimboot2 /tmp/bootmnt").returncode == 0
    # Only other running test beds (the fixture's own unit among them) may have come or gone.
    assert {line for line in after - before if "testbed-" not in line} == set()


@pytest.mark.skipif(not os.path.exists(updater_binary()), reason="the updater is not built")
def test_the_updater_binary_runs_in_the_unit(make_appliance):
    unit = make_appliance(patch={})
    assert unit.fs.lstat("/volume1/upd@te/updater").st_mode & 0o111
    patch = parse_kv(unit.read_text("/volume1/upd@te/VERSION"))
    assert (patch["unique"], patch["buildnumber"]) == ("plim_x86_testbed", "7400")
    r = unit.run(["/volume1/upd@te/updater", "-h"])
    assert r.returncode == 0, r.stderr
    assert unit.update_log() == ["Start of the update..."]
    assert any(t.endswith(" Start of the updater...") for t in unit.syslog_texts(3))
