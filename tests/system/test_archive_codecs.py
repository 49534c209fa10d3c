"""The root-file-system archive in either codec: the updater tells xz from zstd by the first bytes,
stages the same tar and record from both, moves a zstd archive as it is, and refuses a zstd archive
that asks for too large a window before anything is staged. Damaged zstd archives are rows of the
hostile-patch table."""

import subprocess

import pytest

from appliance import updater_is_sanitized
from appliance.full_patch import UPDATER, make_updatable_unit, patch_files, root_archive, tar_of, verify
from test_update_flow import STAGED, assert_failed

VOLUME = "/volume1"
RUN_TIMEOUT = 60
MEMBERS = {"etc/release": b"new release\n", "bin/blob": bytes(range(256)) * 512}
STAGING_STATUS = 26  # the archives could not be staged


def zstd(data, *options):
    return subprocess.run(["zstd", "-q", "-c", *options], input=data, stdout=subprocess.PIPE, check=True).stdout


def unit_with_archive(make_appliance, archive, **kwargs):
    return make_updatable_unit(make_appliance, files=patch_files(extra={"hda1.tgz": archive}), **kwargs)


def log_checksum_tool(unit, reads_standard_input):
    """The unit's checksum tool, with each start's arguments logged in /tmp/cksum.calls; when told, it
    fails on standard input."""
    unit.sh("cp /usr/bin/cksum /usr/bin/cksum.real")
    unit.write_file("/usr/bin/cksum", '#!/bin/sh\necho "$*" >> /tmp/cksum.calls\n' +
                    ('' if reads_standard_input else '[ "$#" = 2 ] && exit 1\n') +
                    'exec /usr/bin/cksum.real "$@"\n', 0o755)


@pytest.mark.parametrize("codec", ["xz", "zstd"])
@pytest.mark.parametrize("reads_standard_input", [True, False], ids=["tool fed", "tool on the staged file"])
def test_either_codec_stages_the_same_tar_and_record(make_appliance, codec, reads_standard_input):
    # The checksum tool takes the tar in as it is decompressed; one that cannot is run on the staged
    # tar afterwards. Either way the record is the tool's own and verifies.
    unit = unit_with_archive(make_appliance, root_archive(MEMBERS, codec))
    log_checksum_tool(unit, reads_standard_input)
    result = unit.run([UPDATER, "-x"], timeout=RUN_TIMEOUT)
    assert (result.returncode, unit.progress()) == (0, ("R", 0)), unit.syslog_texts()[-12:]
    assert unit.read_file(VOLUME + "/PlimUpgrade.tar") == tar_of(MEMBERS)
    calls = unit.read_text("/tmp/cksum.calls").splitlines()
    assert "-o 3" in calls
    assert ("-o 3 PlimUpgrade.tar" in calls) != reads_standard_input, calls
    unit.sh("mv /usr/bin/cksum.real /usr/bin/cksum")
    assert verify(unit, VOLUME)[0] == 0


def test_a_zstd_archive_is_moved_as_it_is_when_short_of_room(make_appliance):
    archive = root_archive(MEMBERS, "zstd")
    unit = unit_with_archive(make_appliance, archive, volumes={VOLUME: 8 * 1024})
    result = unit.run([UPDATER], timeout=RUN_TIMEOUT)
    assert (result.returncode, unit.progress()) == (0, ("R", 0)), unit.syslog_texts()[-12:]
    assert unit.read_file(VOLUME + "/PlimUpgrade.tar.gz") == archive


def frames_of(members):
    # Two frames: the archive goes on after the first one ends.
    tar = tar_of(members)
    return zstd(tar[:len(tar) // 2]) + zstd(tar[len(tar) // 2:])


def test_a_zstd_window_larger_than_the_bound_is_refused_before_anything_is_staged(make_appliance):
    # --long=28 asks for a 256 MiB window, more than the updater gives.
    unit = unit_with_archive(make_appliance, zstd(tar_of(MEMBERS), "--long=28", "--zstd=wlog=28"))
    result = unit.run([UPDATER, "-x"], timeout=RUN_TIMEOUT)
    assert_failed(unit, result, "C", STAGING_STATUS)
    assert not [n for n in unit.volume_files(VOLUME) if n in STAGED], unit.volume_files(VOLUME)
    assert any("asks for a window of 268435456 bytes" in t for t in unit.syslog_texts())


def test_two_frames_make_one_tar(make_appliance):
    unit = unit_with_archive(make_appliance, frames_of(MEMBERS))
    result = unit.run([UPDATER, "-x"], timeout=RUN_TIMEOUT)
    assert (result.returncode, unit.progress()) == (0, ("R", 0)), unit.syslog_texts()[-12:]
    assert unit.read_file(VOLUME + "/PlimUpgrade.tar") == tar_of(MEMBERS)


def test_a_zstd_stream_opening_with_a_skippable_frame_is_decompressed_as_zstd(make_appliance):
    # The form pzstd writes: a skippable frame (magic 0x184D2A50..5F, length, data) before the first frame.
    note = b"written by pzstd"
    skippable = (0x184D2A5E).to_bytes(4, "little") + len(note).to_bytes(4, "little") + note
    unit = unit_with_archive(make_appliance, skippable + root_archive(MEMBERS, "zstd"))
    result = unit.run([UPDATER, "-x"], timeout=RUN_TIMEOUT)
    assert (result.returncode, unit.progress()) == (0, ("R", 0)), unit.syslog_texts()[-12:]
    assert unit.read_file(VOLUME + "/PlimUpgrade.tar") == tar_of(MEMBERS)
    assert verify(unit, VOLUME)[0] == 0


@pytest.mark.skipif(updater_is_sanitized(),
                    reason="an AddressSanitizer build cannot start under an address-space limit")
def test_zstd_under_an_address_space_limit(make_appliance):
    unit = unit_with_archive(make_appliance, root_archive(MEMBERS, "zstd"))
    result = unit.run(["/bin/sh", "-c", "ulimit -v 60000 && exec %s -x" % UPDATER], timeout=RUN_TIMEOUT)
    assert (result.returncode, unit.progress()) == (0, ("R", 0)), unit.syslog_texts()[-12:]
    assert unit.read_file(VOLUME + "/PlimUpgrade.tar") == tar_of(MEMBERS)
