"""Signed patches: a unit that holds trusted keys installs only a patch whose signed manifest verifies
with one of them and lists every file of the patch with its digest; anything else is refused with
status 72 (letter A), an operator's message, a final record and nothing changed on the unit. A unit
without keys installs as it always has."""

import subprocess

import pytest

from appliance import MKPATCH, TRUSTED_KEYS_DIR
from appliance.full_patch import PATCH_DIR, UPDATER, make_updatable_unit, old_boot_files, patch_files
from test_factory_bios import bios, bios_unit, needs_recorder
from test_update_flow import DONE, assert_failed, staged

KEYS_DIR = TRUSTED_KEYS_DIR
NOT_AUTHENTIC = 72


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """{name: (private PEM, public PEM)} of two Ed25519 key pairs."""
    directory = tmp_path_factory.mktemp("keys")
    pairs = {}
    for name in ("release", "stranger"):
        private, public = directory / (name + ".pem"), directory / (name + ".pub")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(private)], check=True)
        subprocess.run(["openssl", "pkey", "-in", str(private), "-pubout", "-out", str(public)], check=True)
        pairs[name] = (private.read_bytes(), public.read_bytes())
    return pairs


def sign(unit, private_pem, directory=PATCH_DIR):
    unit.write_file("/root/signing.pem", private_pem, mode=0o600)
    r = unit.run([MKPATCH, "sign", directory, "--key", "/root/signing.pem"])
    assert r.returncode == 0, r.stderr
    unit.fs.remove("/root/signing.pem")


def trust(unit, public_pem, name="release.pub", owner=0, mode=0o644):
    path = KEYS_DIR + "/" + name
    unit.write_file(path, public_pem, mode=mode)
    assert unit.sh("chown %d %s" % (owner, path)).returncode == 0


def signed_unit(make_appliance, keys, signer="release", **scenario):
    unit = make_updatable_unit(make_appliance, **scenario)
    if signer:
        sign(unit, keys[signer][0])
    return unit


def assert_refused(unit, result, because):
    """Status 72 in the record, the log and the exit status; the operator told; the unit untouched."""
    assert_failed(unit, result, "A", NOT_AUTHENTIC)
    assert "not signed by a key this unit trusts" in unit.message()["extramsg"]
    refusals = [t for t in unit.syslog_texts(3) if "refused as not authentic" in t]
    assert refusals and because in refusals[0], unit.syslog_texts(3)[-6:]
    assert unit.boot_files(2) == old_boot_files()
    assert staged(unit) == []
    assert unit.install_flag_writes() == ""


def test_signed_patch_installs_on_a_unit_that_trusts_its_key(make_appliance, keys):
    unit = signed_unit(make_appliance, keys)
    trust(unit, keys["stranger"][1], name="old.pub")  # rotation: any one trusted key will do
    trust(unit, keys["release"][1])
    assert unit.run([MKPATCH, "verify", PATCH_DIR, "--trusted", KEYS_DIR + "/release.pub"]).returncode == 0
    r = unit.run([UPDATER])
    assert (r.returncode, unit.progress()) == (0, ("R", 0)), unit.syslog_texts(3)[-8:]
    assert unit.update_log()[-1] == DONE
    assert any("the patch is authentic" in t for t in unit.syslog_texts(6))
    assert unit.boot_files(2)["zImage"] == patch_files()["zImage"]


def test_unit_without_keys_installs_an_unsigned_patch_and_says_so(make_appliance, keys):
    unit = signed_unit(make_appliance, keys, signer=None)
    r = unit.run([UPDATER])
    assert (r.returncode, unit.progress()) == (0, ("R", 0))
    assert any("authenticity of the patch is not checked" in t for t in unit.syslog_texts(6))


def change_byte(name):
    def change(unit):
        data = bytearray(unit.read_file(PATCH_DIR + "/" + name))
        data[len(data) // 2] ^= 1
        unit.write_file(PATCH_DIR + "/" + name, bytes(data), mode=0o755 if name == "updater" else 0o644)
    return change


def add_file(name, data):
    return lambda unit: unit.write_file(PATCH_DIR + "/" + name, data)


def edit_manifest(unit):
    text = unit.read_text(PATCH_DIR + "/SHA256SUMS")
    unit.write_file(PATCH_DIR + "/SHA256SUMS", text.replace("  zImage\n", "  zImage.old\n"))


def remove(name):
    return lambda unit: unit.fs.remove(PATCH_DIR + "/" + name)


CHANGED = ["zImage", "rd.gz", "grub_cksum.plim", "hda1.tgz", "packages/example.spk", "VERSION", "checksum.plim",
           "updater"]

# (signer, change after signing, trusted key's owner and mode, why the log gives)
REFUSALS = [
    pytest.param(None, None, (0, 0o644), "SHA256SUMS: the patch is not signed", id="unsigned"),
    pytest.param("stranger", None, (0, 0o644), "does not verify with any trusted key", id="another-key"),
    pytest.param("release", edit_manifest, (0, 0o644), "does not verify with any trusted key", id="manifest-edited"),
    pytest.param("release", remove("SHA256SUMS.sig"), (0, 0o644), "SHA256SUMS.sig", id="signature-removed"),
    pytest.param("release", add_file("uboot_do_upd.sh", b"touch /tmp/pwned\n"), (0, 0o644),
                 "uboot_do_upd.sh: not listed in the signed manifest", id="unlisted-script"),
    pytest.param("release", None, (1000, 0o644), "no usable trusted key", id="key-of-an-ordinary-user"),
    pytest.param("release", None, (0, 0o666), "no usable trusted key", id="key-writable-by-others"),
] + [pytest.param("release", change_byte(name), (0, 0o644), name + ": its digest does not match",
                  id="byte-changed-" + name.replace("/", "-")) for name in CHANGED]


@pytest.mark.parametrize("signer, tamper, key, because", REFUSALS)
def test_refused_patch_changes_nothing(make_appliance, keys, signer, tamper, key, because):
    unit = signed_unit(make_appliance, keys, signer=signer)
    trust(unit, keys["release"][1], owner=key[0], mode=key[1])
    if tamper:
        tamper(unit)
    r = unit.run([UPDATER])
    assert_refused(unit, r, because)
    assert not unit.exists("/tmp/pwned")


def test_a_key_directory_that_cannot_be_read_refuses_every_patch(make_appliance, keys):
    unit = signed_unit(make_appliance, keys)
    unit.write_file(KEYS_DIR, keys["release"][1])  # a file where the directory belongs
    assert_refused(unit, unit.run([UPDATER]), "no usable trusted key")
    assert any("cannot read the trusted keys in %s: Not a directory" % KEYS_DIR in t for t in unit.syslog_texts(3))


def test_soft_check_reports_the_refusal(make_appliance, keys):
    unit = signed_unit(make_appliance, keys)
    trust(unit, keys["release"][1])
    unit.write_file(PATCH_DIR + "/texts/enu/strings", b"confirm_continue=Go on?\n")  # after signing
    r = unit.run([UPDATER, "-p", "enu"])
    assert r.returncode == 62
    reason = unit.reason()
    assert reason["can_continue"] == "no"
    assert "texts/enu/strings: not listed in the signed manifest" in reason["reason"]


def test_patch_tool_verify_with_trusted_key(make_appliance, keys):
    unit = signed_unit(make_appliance, keys)
    unit.write_file("/root/release.pub", keys["release"][1])
    unit.write_file("/root/stranger.pub", keys["stranger"][1])
    good = unit.run([MKPATCH, "verify", PATCH_DIR, "--trusted", "/root/stranger.pub", "--trusted", "/root/release.pub"])
    assert good.returncode == 0, good.stdout
    assert "SHA256SUMS.sig verifies with a trusted key" in good.stdout
    bad = unit.run([MKPATCH, "verify", PATCH_DIR, "--trusted", "/root/stranger.pub"])
    assert bad.returncode == 1
    assert "NOT AUTHENTIC: SHA256SUMS.sig: the signature does not verify with any trusted key" in bad.stdout


@needs_recorder
@pytest.mark.parametrize("forged, status, calls", [(False, 0, 3), (True, NOT_AUTHENTIC, 0)])
def test_bios_step_flashes_only_from_a_signed_directory(make_appliance, keys, forged, status, calls):
    unit = bios_unit(make_appliance)
    sign(unit, keys["release"][0])
    trust(unit, keys["release"][1])
    if forged:
        unit.write_file(PATCH_DIR + "/bios.ROM", b"forged rom")
    assert bios(unit).returncode == status
    assert len(unit.recorded_calls()) == calls
