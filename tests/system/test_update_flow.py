"""The default update, end to end: what the update service, the operator and the next boot see."""

import json
import re
import subprocess
import time

import pytest

from appliance import DEFAULT_PLIMINFO, DEFAULT_VERSION
from appliance.full_patch import (BOOT_IMAGES, PATCH_DIR, PATCH_VERSION, UPDATER, boot_partition_verifies,
                                  fail_boot_verification, make_updatable_unit, old_boot_files, patch_files,
                                  record_lines_for, verify)

STAGED = ("PlimUpgrade.tar", "PlimUpgrade.tar.gz", "PlimUpgradeIndexdb.txz", "PlimUpgradePlimhdpackImg.txz",
          "PlimUpgradePackages/example.spk", "checksum.plim")
FAILED = "Failed to accomplish the update! (errno = %d)"
DONE = "Congratulations!! The update has been completed!!"


def staged(unit, volume="/volume1"):
    return sorted(name for name in unit.volume_files(volume) if name in STAGED)


def assert_old_images(unit):
    boot = unit.boot_files(2)
    for name in ("zImage", "rd.gz", "grub_cksum.plim", "checksum.plim"):
        assert boot[name] == old_boot_files()[name], name


def assert_failed(unit, result, letter, status):
    assert result.returncode == status
    assert unit.progress() == (letter, -status)
    assert unit.update_log()[-1] == FAILED % status
    assert unit.install_flag_level() == 0


def test_complete_update(make_appliance):
    unit = make_updatable_unit(make_appliance)
    record = unit.read_text("/volume1/upd@te/checksum.plim")
    # The real pauses of the verification round, once: the only scenario without the sleep shortcut.
    result = unit.run([UPDATER], preload_nosleep=False)
    assert result.returncode == 0, unit.syslog_texts()
    assert unit.progress() == ("R", 0)
    assert unit.update_log() == ["Start of the update...", "Upgrade from version 6.2.7321 to version 6.2.7400",
                                 DONE]
    boot = unit.boot_files(2)
    new = patch_files()
    for name in BOOT_IMAGES:
        assert boot[name] == new[name]
    assert boot["checksum.plim"].decode() == record_lines_for(record, BOOT_IMAGES)
    for gone in ("updater", "VERSION", "hda1.tgz", "i211Tools.tgz"):
        assert gone not in boot
    assert boot_partition_verifies(unit)
    assert staged(unit) == ["PlimUpgrade.tar", "PlimUpgradeIndexdb.txz", "PlimUpgradePackages/example.spk",
                            "PlimUpgradePlimhdpackImg.txz", "checksum.plim"]
    assert verify(unit, "/volume1")[0] == 0
    assert not unit.exists("/volume1/plimb@ckup")
    assert unit.install_flag_level() == 0
    # The recover patch on the disks verifies with -a.
    r = unit.sh("mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && %s -a /tmpRoot; rc=$?; umount /tmpRoot; "
                "exit $rc" % UPDATER)
    assert r.returncode == 0, unit.syslog_texts()


@pytest.mark.parametrize("script", [None, b'pwd > /tmp/uboot.ran\nexit 3\n'])
def test_boot_loader_script_runs_in_the_patch_directory_and_its_status_is_not_examined(make_appliance, script):
    extra = {"uboot_do_upd.sh": script} if script else {}
    unit = make_updatable_unit(make_appliance, files=patch_files(extra=extra))
    result = unit.run([UPDATER], cwd="/var")
    assert result.returncode == 0, unit.syslog_texts()
    skipped = [t for t in unit.syslog_texts() if "Skip bootloader update, no uboot_do_upd.sh exists" in t]
    assert bool(skipped) == (script is None)
    assert unit.read_text("/tmp/uboot.ran") == (None if script is None else "/volume1/upd@te\n")


def test_success_as_s_and_bare_program_name(make_appliance):
    unit = make_updatable_unit(make_appliance)
    unit.sh("cp /volume1/upd@te/updater /usr/bin/updater")
    result = unit.run(["updater", "-s"], cwd="/var")   # no slash: the patch is the volume's upd@te
    assert result.returncode == 0, unit.syslog_texts()
    assert unit.progress() == ("S", 0)
    # The record overwrites "C:100:      " in place: two more spaces remain.
    assert unit.read_text("/tmp/update.progress") == "S:0:" + " " * 8


@pytest.mark.parametrize("installed, version, status, extramsg", [
    ({}, dict(PATCH_VERSION, unique="plim_x86_other"), 12, None),
    ({}, dict(PATCH_VERSION, buildnumber="7321"), 10, None),     # not newer than the installed build
    ({"buildnumber": "5000", "majorversion": "5", "minorversion": "2"}, PATCH_VERSION, 20,
     "Please upgrade to KLS 5.2-5565 first."),
    ({}, dict(PATCH_VERSION, unique=None), 9, None),
    ({}, None, 7, None),                                           # no VERSION at all
])
def test_pre_check_failure_touches_no_partition(make_appliance, installed, version, status, extramsg):
    unit = make_appliance(patch={"files": patch_files(), "version": version},
                          version=dict(DEFAULT_VERSION, **installed), boot2={"files": old_boot_files()},
                          files={"/volume1/plimb@ckup/keep": "an earlier run's backup"})
    result = unit.run([UPDATER])
    assert_failed(unit, result, "A", status)
    assert unit.boot_files(2) == old_boot_files()
    assert unit.exists("/volume1/plimb@ckup/keep")
    assert staged(unit) == []
    assert (unit.message() or {}).get("extramsg") == extramsg


def test_verification_failing_five_times_restores_the_old_images(make_appliance):
    unit = make_updatable_unit(make_appliance)
    fail_boot_verification(unit, 5)
    result = unit.run([UPDATER])
    assert_failed(unit, result, "P", 21)
    assert_old_images(unit)
    assert staged(unit) == []
    assert not unit.exists("/volume1/plimb@ckup")


def test_verification_failing_twice_then_passing(make_appliance):
    unit = make_updatable_unit(make_appliance)
    fail_boot_verification(unit, 2)
    result = unit.run([UPDATER])
    assert result.returncode == 0, unit.syslog_texts()
    assert unit.read_text("/run/testbed/bad_rounds").strip() == "0"
    assert unit.boot_files(2)["zImage"] == patch_files()["zImage"]


def test_staging_failure_after_boot_media_rolls_back(make_appliance):
    files = patch_files()
    files["hda1.tgz"] = b"not an xz stream"
    unit = make_updatable_unit(make_appliance, files=files)
    result = unit.run([UPDATER, "-x"])
    assert_failed(unit, result, "C", 26)
    assert_old_images(unit)
    assert staged(unit) == []
    assert not unit.exists("/volume1/plimb@ckup")
    assert "updater:" in " ".join(t for t in unit.syslog_texts() if "Fail to move/extract hda1" in t)
    # The operator's log quotes the command with the patch's own path; xz's complaint goes to the log,
    # never to the program's standard error.
    failed = "UPDTExecute(/usr/bin/xz -cd %s/hda1.tgz > /volume1/PlimUpgrade.tar) fail." % PATCH_DIR
    assert any(t.endswith(failed) for t in unit.syslog_texts()), unit.syslog_texts()[-12:]
    assert "xz" not in result.stderr and "format" not in result.stderr, result.stderr
    assert any("File format not recognized" in t for t in unit.syslog_texts())


def test_noflashupdate_staging_failure_rolls_nothing_back(make_appliance):
    files = patch_files(extra={"noflashupdate": ""})
    files["hda1.tgz"] = b"not an xz stream"
    unit = make_updatable_unit(make_appliance, files=files)
    result = unit.run([UPDATER, "-x"])
    assert_failed(unit, result, "C", 26)
    assert unit.boot_files(2) == old_boot_files()
    assert any("Skip flash update" in t for t in unit.syslog_texts())
    assert not any("Restoring" in t for t in unit.syslog_texts())


def test_small_update_checks_identity_and_skips_verification_and_recover_patch(make_appliance):
    unit = make_updatable_unit(make_appliance)
    fail_boot_verification(unit, 5)   # would fail any verification round
    result = unit.run([UPDATER, "-r", "/volume1"])
    assert result.returncode == 0, unit.syslog_texts()
    boot = unit.boot_files(2)
    assert boot["zImage"] == patch_files()["zImage"]
    assert boot["checksum.plim"] == old_boot_files()["checksum.plim"]
    assert not any(name.startswith(".plim/") for name in unit.system_files())
    # -r with another unit's patch: the identity check refuses it.
    unit2 = make_updatable_unit(make_appliance, patch_version=dict(PATCH_VERSION, unique="plim_x86_other"))
    result = unit2.run([UPDATER, "-r", "/volume1"])
    assert_failed(unit2, result, "A", 12)
    assert any("Org Unique = [plim_x86_testbed], New Unique=[plim_x86_other]" in t for t in unit2.syslog_texts())


def test_group_update_moves_the_archive_without_backup(make_appliance):
    unit = make_updatable_unit(make_appliance)
    result = unit.run([UPDATER, "-g"])
    assert result.returncode == 0, unit.syslog_texts()
    assert any(t.endswith("Bad parameters 0") for t in unit.syslog_texts())
    assert "PlimUpgrade.tar.gz" in staged(unit)
    assert not any("backup" in t.lower() and "plimb@ckup" in t for t in unit.syslog_texts())
    assert not any(name.startswith(".plim/") for name in unit.system_files())


# A patch file that its checksum record does not list: the recover-patch copy cannot take its lines.
UNLISTED = {"unlisted.bin": b"not in the record"}


def test_dual_head_recover_backup_failure_rolls_back(make_appliance):
    pliminfo = dict(DEFAULT_PLIMINFO, support_dual_head="yes")
    unit = make_updatable_unit(make_appliance, pliminfo=pliminfo, unsealed=UNLISTED)
    result = unit.run([UPDATER])
    assert_failed(unit, result, "C", 61)
    assert_old_images(unit)
    assert staged(unit) == []
    assert any(t.endswith("Failed to backup image") for t in unit.syslog_texts())


def test_recover_backup_failure_elsewhere_does_not_stop_the_update(make_appliance):
    unit = make_updatable_unit(make_appliance, unsealed=UNLISTED)
    result = unit.run([UPDATER])
    assert result.returncode == 0, unit.syslog_texts()
    assert any("fail to back up image to /tmpRoot/.plim/patch" in t for t in unit.syslog_texts())


def test_patch_file_names_reach_no_shell(make_appliance):
    # Names a checksum record cannot carry; the files are copied and grepped for all the same.
    names = {"$(touch /tmp/pwned)": b"x", "a b": b"y", "`touch /tmp/pwned2`;x": b"z"}
    unit = make_updatable_unit(make_appliance, unsealed=names)
    result = unit.run([UPDATER])
    assert result.returncode == 0, unit.syslog_texts()
    assert not unit.exists("/tmp/pwned") and not unit.exists("/tmp/pwned2")


@pytest.mark.parametrize("build, dumped", [("5873", True), ("5874", False)])
def test_database_dump_for_old_builds(make_appliance, build, dumped):
    unit = make_updatable_unit(make_appliance, version=dict(DEFAULT_VERSION, buildnumber=build))
    # The patch tool's record stays valid: only the installed system changed.
    unit.write_file("/usr/plim/etc.defaults/rc.sysv/S20pgsql.sh",
                    "#!/bin/sh\necho \"$1\" >> /tmp/pgsql.calls\n", 0o755)
    unit.write_file("/usr/bin/pg_dumpall", "#!/bin/sh\necho dumped >> /tmp/pgsql.calls\n", 0o755)
    unit.write_file("/tmp/.@DDPGDUMP.sh", "left over")
    result = unit.run([UPDATER, "-g"])   # a group update: no upgrade-path rule stands in the way
    assert result.returncode == 0, unit.syslog_texts()
    assert unit.read_text("/tmp/pgsql.calls") == ("start\ndumped\nstop\n" if dumped else None)
    assert not unit.exists("/tmp/.@DDPGDUMP.sh")


SERVICE = {
    "service_name": "svc", "ip_sensitive": "no", "mtu_sensitive": "no", "link_sensitive": "no",
    "hostname_sensitive": "no", "user_controllable": "yes", "support_one_click_enable": "no",
    "auto_start": "yes",
    "required_resource": {"volume": ["volume1"], "share": ["data"], "custom": ["kls-upgrade", "other"]},
    "init_job_map": {"upstart": ["svc-job"], "sysv": ["svc"]}, "required_plimservice": ["base"],
    "conflict_plimservice": ["rival"], "firewall_section_map": ["svc-ports"], "status_hook": "", "start_hook": "", "stop_hook": "", "restart_hook": "",
    "reload_hook": "", "display_name": "Service", "skip_bootup_check": "no", "request_service": ["helper"],
    "set_start_on_bootup": "no", "set_stop_on_bootup": "no", "is_package": "yes",
    "custom": ["kls-upgrade", "other"],
}


@pytest.mark.parametrize("build, reset", [("7135", True), ("7136", False)])
def test_failed_update_resets_service_reasons_on_one_build(make_appliance, build, reset):
    unit = make_appliance(patch={"files": patch_files(), "version": None},
                          version=dict(DEFAULT_VERSION, buildnumber=build))
    unit.write_service("pkgsvc", SERVICE)
    unit.write_service("plainsvc", dict(SERVICE, service_name="plainsvc", is_package="no"))
    result = unit.run([UPDATER])
    assert_failed(unit, result, "A", 7)
    assert json.loads(unit.read_text("/usr/plim/etc/plimservice.d/plainsvc.cfg")) == dict(
        SERVICE, service_name="plainsvc", is_package="no")
    runtime = unit.read_text("/run/plimservice/service/pkgsvc.cfg")
    if reset:
        assert json.loads(runtime)["custom"] == ["other"], unit.syslog_texts()
    else:
        assert runtime is None
        assert any(t.endswith("No need to reset reason for v.%s " % build) for t in unit.syslog_texts())


def test_update_started_with_sigchld_ignored(make_appliance):
    # The update service may start the program with SIGCHLD ignored; the children's exit statuses
    # (decompression, copies, checksum tool) must still be seen.
    unit = make_updatable_unit(make_appliance)
    starter = "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); os.execv(sys.argv[1], sys.argv[1:])"
    result = unit.run(["/usr/bin/python3", "-c", starter, UPDATER, "-x"])
    assert result.returncode == 0, unit.syslog_texts()
    assert "PlimUpgrade.tar" in staged(unit)
    assert verify(unit, "/volume1")[0] == 0


def test_update_after_a_run_died_with_the_boot_partition_mounted(make_appliance):
    unit = make_updatable_unit(make_appliance)
    # A process that takes the boot lock, mounts and dies, as a run killed mid-install does.
    assert unit.run(["/usr/libexec/testbed/probe", "boot-seq", "m"]).returncode == 0
    result = unit.run([UPDATER])
    assert result.returncode == 0, unit.syslog_texts()
    assert unit.progress() == ("R", 0)
    assert boot_partition_verifies(unit)
    assert unit.install_flag_level() == 0
    assert " /tmp/bootmnt " not in unit.run(["/bin/cat", "/proc/self/mounts"]).stdout


def start_blocked_in_decompression(unit, argv):
    """Starts argv (an update with -x) with an xz that notes its pid and its parent's (the
    decompression child) and then blocks until /tmp/never is opened for writing. Returns
    (process, xz pid, decompression child pid) once xz runs."""
    unit.sh("mkfifo /tmp/never")
    unit.write_file("/usr/bin/xz", "#!/bin/sh\necho $PPID > /tmp/xz.ppid\necho $$ > /tmp/xz.pid\n"
                    "exec cat /tmp/never\n", 0o755)
    run = unit.start(argv)
    deadline = time.monotonic() + 60
    while not (unit.read_text("/tmp/xz.pid") or "").strip() and time.monotonic() < deadline:
        time.sleep(0.05)
    return run, int(unit.read_text("/tmp/xz.pid")), int(unit.read_text("/tmp/xz.ppid"))


def test_children_end_with_a_killed_run(make_appliance):
    unit = make_updatable_unit(make_appliance, files=patch_files(codec="xz"))  # its xz program is watched
    run, xz, child = start_blocked_in_decompression(unit, [UPDATER, "-x"])
    main = int(re.search(r"PPid:\s+(\d+)", unit.run(["/bin/cat", "/proc/%d/status" % child]).stdout).group(1))
    unit.run(["/bin/kill", "-9", str(main)])
    run.wait(timeout=30)
    survivors = lambda: [p for p in (child, xz) if unit.run(["/bin/kill", "-0", str(p)]).returncode == 0]
    deadline = time.monotonic() + 10
    while survivors() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert survivors() == []


def test_second_update_beside_a_running_one_is_refused_and_touches_nothing(make_appliance):
    unit = make_updatable_unit(make_appliance, files=patch_files(codec="xz"))  # its xz program is watched
    first, _, _ = start_blocked_in_decompression(unit, [UPDATER, "-x"])
    before = (unit.boot_files(2), unit.volume_files(), unit.read_text("/tmp/update.message"))
    second = unit.run([UPDATER], timeout=30)
    assert second.returncode == 70
    assert unit.progress() == ("A", -70)
    assert unit.update_log()[-1] == FAILED % 70
    assert (unit.boot_files(2), unit.volume_files(), unit.read_text("/tmp/update.message")) == before
    for mode in (["-b", "/volume1/upd@te"], ["-f", "/volume1/upd@te"]):
        assert unit.run([UPDATER] + mode, timeout=30).returncode == 70, mode
    # The first run goes on to its own end once its decompression ends (xz reads end of file).
    unit.sh("exec 3>/tmp/never")
    assert first.wait(timeout=60) == 0
    assert unit.progress() == ("R", 0)


@pytest.mark.parametrize("plant, marker, letter, status", [
    ("rm {d}/zImage && mkfifo {d}/zImage", False, "P", 19),
    ("ln -sf /dev/zero {d}/checksum.plim", False, "P", 19),
    ("rm {d}/hda1.tgz && mkfifo {d}/hda1.tgz", False, "P", 19),
    ("rm {d}/hda1.tgz && mkfifo {d}/hda1.tgz", True, "C", 26),
    ("rm {d}/VERSION && mkfifo {d}/VERSION", False, "A", 7),
], ids=["zImage fifo", "record linked to /dev/zero", "rootfs fifo", "rootfs fifo, no flash update", "VERSION fifo"])
def test_patch_files_that_are_not_regular_files_fail_their_step_at_once(make_appliance, plant, marker, letter,
                                                                       status):
    unit = make_updatable_unit(make_appliance, unsealed={"noflashupdate": b""} if marker else None)
    unit.sh(plant.format(d="/volume1/upd@te"))
    result = unit.run([UPDATER], timeout=60)
    assert_failed(unit, result, letter, status)
    if letter != "C":
        assert_old_images(unit)


def test_a_planted_progress_file_never_forges_the_result(make_appliance):
    unit = make_appliance(patch={"files": patch_files(), "version": None}, files={"/home/victim/file": "R:0:      "})
    unit.sh("chown -R 1000:1000 /home/victim && ln -s /home/victim/file /tmp/update.progress")
    result = unit.run([UPDATER], timeout=60)
    assert_failed(unit, result, "A", 7)
    assert unit.read_text("/home/victim/file") == "R:0:      "
    # Another user's file that its owner keeps locked for the whole run.
    unit.sh("rm /tmp/update.progress && printf 'R:0:      ' > /tmp/update.progress && "
            "chown 1000:1000 /tmp/update.progress")
    locker = unit.start(["setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "/usr/bin/python3", "-c",
                         "import fcntl, sys, time; f = open('/tmp/update.progress'); fcntl.flock(f, fcntl.LOCK_EX);"
                         " print('locked', flush=True); time.sleep(120)"])
    assert locker.stdout.readline() == b"locked\n"
    result = unit.run([UPDATER], timeout=60)
    assert_failed(unit, result, "A", 7)
    assert unit.fs.lstat("/tmp/update.progress").st_uid == 0


def test_dual_head_marker_of_another_user_is_ignored(make_appliance):
    unit = make_updatable_unit(make_appliance, unsealed=UNLISTED)
    unit.sh("touch /tmp/.dualhead && chown 1000:1000 /tmp/.dualhead")
    result = unit.run([UPDATER])
    assert result.returncode == 0, unit.syslog_texts()
    assert unit.progress() == ("R", 0)


def test_a_record_line_is_taken_only_for_the_file_its_path_names(make_appliance):
    unit = make_updatable_unit(make_appliance)
    record = unit.read_text("/volume1/upd@te/checksum.plim")
    # /etc/passwd's true record line, reached from the boot partition, with the kernel's name after it.
    passwd = unit.read_file("/etc/passwd")
    crc, size, _ = unit.run(["/usr/bin/cksum", "-o", "3", "/etc/passwd"]).stdout.split()
    forged = "%s %s ../../../../etc/passwd %d %d zImage\n" % (crc, size, len(passwd), sum(passwd[:4]))
    unit.write_file("/volume1/upd@te/checksum.plim",
                    forged + "".join(line for line in record.splitlines(True) if " zImage " not in line))
    result = unit.run([UPDATER])
    assert_failed(unit, result, "P", 16)
    assert_old_images(unit)


def test_rootfs_archive_moved_by_an_interrupted_run_is_staged_with_its_record(make_appliance):
    # A run killed right after moving hda1.tgz: the rerun finds it staged, without its record.
    unit = make_updatable_unit(make_appliance)
    unit.sh("mv /volume1/upd@te/hda1.tgz /volume1/PlimUpgrade.tar.gz")
    result = unit.run([UPDATER, "-g"])
    assert result.returncode == 0, unit.syslog_texts()
    assert "PlimUpgrade.tar.gz" in staged(unit)
    assert verify(unit, "/volume1")[0] == 0
    # A listed archive found nowhere: never reported as a completed update.
    unit2 = make_updatable_unit(make_appliance)
    unit2.sh("rm /volume1/upd@te/hda1.tgz")
    result = unit2.run([UPDATER, "-g"])
    assert_failed(unit2, result, "C", 26)


@pytest.mark.parametrize("how", ["TERM", "HUP", "INT to the group"])
def test_stop_signal_during_staging_rolls_back_with_a_true_record(make_appliance, how):
    unit = make_updatable_unit(make_appliance, files=patch_files(codec="xz"))  # its xz program is watched
    # In a session of its own, as from a terminal: the test bed's processes share the test's group.
    run, xz, child = start_blocked_in_decompression(unit, ["/usr/bin/setsid", UPDATER, "-x"])
    main = int(re.search(r"PPid:\s+(\d+)", unit.run(["/bin/cat", "/proc/%d/status" % child]).stdout).group(1))
    if how == "INT to the group":
        # As Ctrl-C does: the whole process group of the updater (its children have their own).
        pgid = unit.run(["/bin/cat", "/proc/%d/stat" % main]).stdout.rsplit(")", 1)[1].split()[2]
        assert pgid == str(main)
        unit.run(["/bin/kill", "-INT", "--", "-" + pgid])
    else:
        unit.run(["/bin/kill", "-" + how, str(main)])
    assert run.wait(timeout=60) == 71
    assert unit.progress() == ("C", -71)
    assert unit.update_log()[-1] == FAILED % 71
    assert any("SIG" + how.split()[0] in t for t in unit.syslog_texts())
    assert_old_images(unit)
    assert staged(unit) == []
    assert unit.install_flag_level() == 0
    assert unit.run(["/bin/kill", "-0", str(xz)]).returncode != 0


@pytest.mark.parametrize("plant", ["mkfifo {f}", "head -c 5242880 /dev/zero | tr '\\\\0' ' ' > {f}"],
                         ids=["fifo", "5 MiB"])
def test_reason_reset_never_holds_back_the_final_record(make_appliance, plant):
    unit = make_appliance(patch={"files": patch_files(), "version": None},
                          version=dict(DEFAULT_VERSION, buildnumber="7135"))
    unit.write_service("pkgsvc", SERVICE)
    unit.sh("mkdir -p /run/plimservice/service && " + plant.format(f="/run/plimservice/service/pkgsvc.cfg"))
    result = unit.run([UPDATER], timeout=60)
    assert_failed(unit, result, "A", 7)


@pytest.mark.parametrize("bad_rounds", [1, 5])
def test_update_on_another_volume_leaves_the_first_untouched(make_appliance, bad_rounds):
    """-v /volume2: the staged archives, the backup and the cleanup of a rollback are all on /volume2;
    /volume1 keeps every file it had outside the patch directory (whose archives are staged)."""
    unit = make_updatable_unit(make_appliance, volumes={"/volume1": 1024 * 1024, "/volume2": 1024 * 1024})
    unit.write_file("/volume1/PlimUpgrade.tar", "an earlier run's archive")
    if bad_rounds == 5:
        unit.write_file("/volume2/PlimUpgrade.tar.gz", "an earlier run's archive")

    def outside_patch():
        return {k: v for k, v in unit.volume_files("/volume1").items() if not k.startswith("upd@te/")}

    before = outside_patch()
    fail_boot_verification(unit, bad_rounds)
    result = unit.run([UPDATER, "-v", "/volume2"])
    assert outside_patch() == before
    assert not unit.exists("/volume2/plimb@ckup") and not unit.exists("/volume1/plimb@ckup")
    if bad_rounds == 5:
        assert_failed(unit, result, "P", 21)
        assert_old_images(unit)
        # The images were never replaced: nothing is copied back, and the backup was on /volume2.
        assert not [t for t in unit.syslog_texts() if "/volume1/plimb@ckup" in t or "Copying file" in t]
        # An earlier update's staging is not this run's to take back.
        assert staged(unit, "/volume2") == ["PlimUpgrade.tar.gz"]
        return
    assert result.returncode == 0, unit.syslog_texts()
    assert unit.progress() == ("R", 0)
    assert staged(unit, "/volume2") == ["PlimUpgrade.tar", "PlimUpgradeIndexdb.txz",
                                        "PlimUpgradePackages/example.spk", "PlimUpgradePlimhdpackImg.txz",
                                        "checksum.plim"]
    assert verify(unit, "/volume2")[0] == 0


def test_a_multi_block_root_archive_is_staged_exactly_as_xz_decompresses_it(make_appliance):
    # Several xz blocks: the decompression may run on every core; the tar must be the same bytes.
    tar = bytes(range(256)) * (3 << 12) + b"tail of the root file system\n"
    archive = subprocess.run(["xz", "-z", "-c", "-T2", "--block-size=64KiB"], input=tar, stdout=subprocess.PIPE,
                             check=True).stdout
    unit = make_updatable_unit(make_appliance, files=patch_files(extra={"hda1.tgz": archive}))
    result = unit.run([UPDATER, "-x"])
    assert result.returncode == 0, unit.syslog_texts()
    assert unit.read_file("/volume1/PlimUpgrade.tar") == tar
    assert verify(unit, "/volume1")[0] == 0


def test_a_staging_that_fails_after_moving_the_root_archive_returns_it_to_the_patch(make_appliance):
    # Too little room to decompress: hda1.tgz is moved; then its record cannot be written (26). Removed
    # with the rest, the archive would be lost to every rerun.
    unit = make_updatable_unit(make_appliance, volumes={"/volume1": 8 * 1024})
    unit.sh("cp /usr/bin/cksum /usr/bin/cksum.real")
    unit.write_file("/usr/bin/cksum", '#!/bin/sh\n[ "$3" = PlimUpgrade.tar.gz ] && exit 1\n'
                    'exec /usr/bin/cksum.real "$@"\n', 0o755)
    result = unit.run([UPDATER])
    assert (result.returncode, unit.progress()) == (26, ("C", -26)), unit.syslog_texts()
    assert unit.read_file("/volume1/upd@te/hda1.tgz") == patch_files()["hda1.tgz"]
    assert unit.read_file("/volume1/upd@te/indexdb.txz") == patch_files()["indexdb.txz"]
    assert staged(unit) == []

    unit.sh("mv /usr/bin/cksum.real /usr/bin/cksum")
    result = unit.run([UPDATER])
    assert result.returncode == 0, unit.syslog_texts()
    assert "PlimUpgrade.tar.gz" in staged(unit)
