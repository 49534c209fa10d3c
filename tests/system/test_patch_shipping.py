"""Shipping a patch: signing with the keys a release team keeps (a passphrase-protected PEM file, a
PKCS#11 token), the patch in one tar file (mkpatch pack) as the update service unpacks it, and mkpatch
info on a directory and on a tar."""

import hashlib
import importlib.machinery
import importlib.util
import io
import json
import os
import pty
import select
import shutil
import stat
import subprocess
import tarfile
import time

import pytest

from appliance import build_dir, build_path
from appliance.unit import is_static_program
from test_trial_run import trial_argv

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MKPATCH = build_path("bin", "mkpatch")
CKSUM = build_path("bin", "standin", "cksum")
TRIAL = os.path.join(REPO, "tools", "updater-trial")
MAKE_PATCH = os.path.join(REPO, "tools", "make-sample-patch")
PASSPHRASE = "correct horse battery"
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "2468"

pytestmark = pytest.mark.skipif(not os.path.exists(MKPATCH), reason="not built: " + MKPATCH)


def mkpatch(*args, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([MKPATCH] + [str(a) for a in args], capture_output=True, text=True, timeout=120, **kwargs)


def openssl(*args):
    subprocess.run(["openssl"] + [str(a) for a in args], check=True, capture_output=True)


def trial_module():
    loader = importlib.machinery.SourceFileLoader("updater_trial", TRIAL)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("updater_trial", loader))
    loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    """{name: path}: an Ed25519 pair ("release", "release.pub"), the same key under a passphrase
    ("encrypted"), a stranger's public key, and keys of the wrong types."""
    d = tmp_path_factory.mktemp("keys")
    k = {name: d / name for name in ("release", "release.pub", "encrypted", "stranger", "stranger.pub", "rsa",
                                     "p256")}
    openssl("genpkey", "-algorithm", "ed25519", "-out", k["release"])
    openssl("pkey", "-in", k["release"], "-pubout", "-out", k["release.pub"])
    openssl("pkey", "-in", k["release"], "-aes-256-cbc", "-passout", "pass:" + PASSPHRASE, "-out", k["encrypted"])
    openssl("genpkey", "-algorithm", "ed25519", "-out", k["stranger"])
    openssl("pkey", "-in", k["stranger"], "-pubout", "-out", k["stranger.pub"])
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", k["rsa"])
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", k["p256"])
    return k


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    """A patch directory as a producer makes it, sealed but not signed."""
    directory = tmp_path_factory.mktemp("sample") / "patch"
    env = dict(os.environ, UPDATER_BUILD_DIR=build_dir())
    r = subprocess.run([MAKE_PATCH, directory, "--rootfs-mib", "1", "--updater", build_path("bin", "updater")],
                       capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr
    return directory


@pytest.fixture
def patch(sample, tmp_path):
    """A private copy of the sample patch."""
    return shutil.copytree(sample, tmp_path / "upd@te", symlinks=True)


@pytest.fixture
def small(tmp_path):
    directory = tmp_path / "small"
    directory.mkdir()
    (directory / "zImage").write_bytes(b"kernel")
    return directory


def assert_signed_by(directory, public):
    r = mkpatch("info", directory, "--trusted", public)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "signature: signed by %s (SHA256:" % public in r.stdout


# ---- keys under a passphrase

def passin_cases(tmp_path):
    secret_file = tmp_path / "passphrase"
    secret_file.write_text(PASSPHRASE + "\n")
    wrong_file = tmp_path / "wrong"
    wrong_file.write_text("wrong horse\n")
    return [
        # (--passin, environment, stdin text, exit status, what the message says)
        ("env:RELEASE_PASS", {"RELEASE_PASS": PASSPHRASE}, None, 0, ""),
        ("file:%s" % secret_file, {}, None, 0, ""),
        ("fd:FD", {}, None, 0, ""),
        ("stdin", {}, PASSPHRASE + "\n", 0, ""),
        ("file:%s" % wrong_file, {}, None, 1, "wrong passphrase"),
        ("env:RELEASE_PASS", {}, None, 1, "the environment has no variable RELEASE_PASS"),
        (None, {}, None, 1, "the key is encrypted; give its passphrase with --passin env:VAR, file:PATH, fd:N"),
        ("pass:" + PASSPHRASE, {}, None, 2, "give it with env:VAR, file:PATH, fd:N or stdin"),
    ]


def test_encrypted_key_takes_its_passphrase_as_openssl_tools_do(keys, small, tmp_path):
    for passin, env, stdin, status, says in passin_cases(tmp_path):
        for name in ("SHA256SUMS", "SHA256SUMS.sig"):
            (small / name).unlink(missing_ok=True)
        argv = [MKPATCH, "sign", str(small), "--key", str(keys["encrypted"])]
        read_end = None
        if passin == "fd:FD":
            read_end, write_end = os.pipe()
            os.write(write_end, (PASSPHRASE + "\n").encode())
            os.close(write_end)
            passin = "fd:%d" % read_end
        if passin:
            argv += ["--passin", passin]
        r = subprocess.run(argv, capture_output=True, text=True, input=stdin if stdin else "",
                           env=dict(os.environ, **env), pass_fds=(read_end,) if read_end else ())
        if read_end:
            os.close(read_end)
        out = r.stdout + r.stderr
        assert r.returncode == status, (passin, out)
        assert says in out, (passin, out)
        assert PASSPHRASE not in out.replace("pass:" + PASSPHRASE, ""), out
        if status == 0:
            assert_signed_by(small, keys["release.pub"])
        else:
            assert not (small / "SHA256SUMS.sig").exists()


def test_encrypted_key_asks_on_the_terminal_without_echo(keys, small):
    master, slave = pty.openpty()
    proc = subprocess.Popen([MKPATCH, "sign", str(small), "--key", str(keys["encrypted"])], stdin=slave,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + 30
    while b"passphrase of" not in seen and time.monotonic() < deadline:
        if select.select([master], [], [], 1)[0]:
            seen += os.read(master, 1024)
    os.write(master, (PASSPHRASE + "\n").encode())
    out, err = proc.communicate(timeout=30)
    time.sleep(0.1)
    while select.select([master], [], [], 0.1)[0]:
        try:
            seen += os.read(master, 1024)
        except OSError:
            break
    os.close(master)
    assert proc.returncode == 0, out + err
    assert "passphrase of " + str(keys["encrypted"]) in err
    assert PASSPHRASE.encode() not in seen, "the terminal echoed the passphrase"
    assert_signed_by(small, keys["release.pub"])


@pytest.mark.parametrize("key, says", [
    ("rsa", "not an Ed25519 key; an Ed25519 key is needed (make one with: openssl genpkey -algorithm ed25519)"),
    ("p256", "not an Ed25519 key; an Ed25519 key is needed"),
    ("release.pub", "not a PEM private key (make one with: openssl genpkey -algorithm ed25519)"),
])
def test_a_key_of_the_wrong_kind_is_refused_with_how_to_make_one(keys, small, key, says):
    r = mkpatch("sign", small, "--key", keys[key])
    assert r.returncode == 1 and says in r.stderr, r.stderr
    assert not (small / "SHA256SUMS").exists()


# ---- keys on a PKCS#11 token

needs_dynamic = pytest.mark.skipif(os.path.exists(MKPATCH) and is_static_program(MKPATCH),
                                   reason="the statically linked mkpatch signs with key files only")


@pytest.fixture(scope="module")
def token(tmp_path_factory):
    """A SoftHSM2 token "release" in a private directory holding an Ed25519 key "patch-key" (and its
    public key exported as PEM) and an EC P-256 key "p256-key"; the environment that finds it."""
    d = tmp_path_factory.mktemp("softhsm")
    (d / "tokens").mkdir()
    (d / "softhsm2.conf").write_text("directories.tokendir = %s/tokens\nobjectstore.backend = file\n"
                                     "log.level = ERROR\n" % d)
    # SoftHSM2's module leaks a few OpenSSL objects per session; it is unloaded before the process exits,
    # so a sanitized mkpatch sees them as leaks from libcrypto with no frame of the module left.
    (d / "lsan.supp").write_text("leak:libcrypto.so\n")
    lsan = ":".join(filter(None, [os.environ.get("LSAN_OPTIONS"), "suppressions=%s" % (d / "lsan.supp")]))
    env = dict(os.environ, SOFTHSM2_CONF=str(d / "softhsm2.conf"), LSAN_OPTIONS=lsan)

    def run(*argv):
        r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, env=env)
        assert r.returncode == 0, r.stdout + r.stderr

    run("softhsm2-util", "--init-token", "--free", "--label", "release", "--pin", PIN, "--so-pin", "13579")
    tool = ["pkcs11-tool", "--module", SOFTHSM_MODULE, "--token-label", "release", "--login", "--pin", PIN]
    run(*tool, "--keypairgen", "--key-type", "EC:edwards25519", "--label", "patch-key", "--id", "01")
    run(*tool, "--keypairgen", "--key-type", "EC:prime256v1", "--label", "p256-key", "--id", "02")
    run(*tool, "--read-object", "--type", "pubkey", "--label", "patch-key", "-o", d / "patch-key.pub")
    (d / "pin").write_text(PIN + "\n")
    return {"env": env, "pub": d / "patch-key.pub", "pin": d / "pin", "dir": d}


@needs_dynamic
def test_a_patch_signed_on_a_token_verifies_with_the_tokens_public_key(token, patch):
    r = mkpatch("sign", patch, "--key", "pkcs11:token=release;object=patch-key", "--pkcs11-module",
                SOFTHSM_MODULE, "--passin", "file:%s" % token["pin"], env=token["env"])
    assert r.returncode == 0, r.stderr
    r = mkpatch("--cksum", CKSUM, "verify", patch, "--trusted", token["pub"])
    assert r.returncode == 0, r.stdout + r.stderr
    assert "SHA256SUMS.sig verifies with a trusted key" in r.stdout


@needs_dynamic
def test_token_signing_errors(token, small):
    module_uri = "?module-path=" + SOFTHSM_MODULE
    wrong_pin = token["dir"] / "wrong-pin"
    wrong_pin.write_text("0000\n")
    cases = [
        # (URI, further options, exit status, what the message says)
        ("pkcs11:token=release;object=patch-key?pin-source=%s&module-path=%s" % (token["pin"], SOFTHSM_MODULE),
         [], 0, ""),
        ("pkcs11:token=release;id=%01" + module_uri, ["--passin", "file:%s" % wrong_pin], 1, "wrong PIN"),
        ("pkcs11:token=release;id=%01" + module_uri, [], 1, "the token needs its PIN: give it with --passin"),
        ("pkcs11:token=release;object=patch-key?pin-value=" + PIN, [], 2, "pin-value puts the PIN on the command"),
        ("pkcs11:token=release;object=p256-key" + module_uri, ["--passin", "file:%s" % token["pin"]], 1,
         "the token's key is not an Ed25519 key: an Ed25519 key is needed (make one on the token"),
        ("pkcs11:token=release;object=nothing" + module_uri, ["--passin", "file:%s" % token["pin"]], 1,
         "the token holds no private key that the URI names"),
        ("pkcs11:token=elsewhere;object=patch-key" + module_uri, [], 1, "no token of the PKCS#11 module matches"),
        ("pkcs11:object=patch-key?module-path=%s/none.so" % token["dir"], [], 1, "none.so: cannot load it"),
    ]
    for uri, options, status, says in cases:
        for name in ("SHA256SUMS", "SHA256SUMS.sig"):
            (small / name).unlink(missing_ok=True)
        r = mkpatch("sign", small, "--key", uri, *options, env=token["env"])
        assert r.returncode == status and says in r.stderr, (uri, r.stderr)
        assert PIN not in r.stderr.replace("pin-value=" + PIN, "")
        if status == 0:
            assert_signed_by(small, token["pub"])


@pytest.mark.skipif(not os.path.exists(MKPATCH) or not is_static_program(MKPATCH), reason="mkpatch is dynamic")
def test_the_static_mkpatch_refuses_a_token_and_says_which_to_use(small):
    r = mkpatch("sign", small, "--key", "pkcs11:token=release;object=patch-key", "--passin", "env:NONE")
    assert r.returncode == 1 and "use the dynamically linked mkpatch" in r.stderr, r.stderr


# ---- pack

def test_pack_writes_what_the_update_service_unpacks(patch, tmp_path):
    out, again = tmp_path / "patch.tar", tmp_path / "again.tar"
    r = mkpatch("pack", patch, out)
    assert r.returncode == 0, r.stderr
    assert mkpatch("pack", patch, again).returncode == 0
    assert out.read_bytes() == again.read_bytes(), "the same directory packs to the same bytes"
    assert os.stat(out).st_mode & 0o7777 == 0o644
    assert sorted(os.listdir(tmp_path)) == ["again.tar", "patch.tar", "upd@te"]

    trial = trial_module()
    assert trial.read_archive(str(out)) == trial.read_directory(str(patch))
    with tarfile.open(out) as tar:
        members = tar.getmembers()
    names = [m.name + ("/" if m.isdir() else "") for m in members]
    # The record first (the receive knows every size before the data), then the rest by name.
    assert names[0] == "checksum.plim" and names[1:] == sorted(names[1:])
    assert "updater" in names and "packages/" in names
    assert {m.mode for m in members} == {0o644, 0o755}
    assert all("/" not in n.rstrip("/") or n.startswith("packages/") for n in names), "members at the top"
    assert {(m.uid, m.gid, m.uname, m.gname, m.mtime) for m in members} == {(0, 0, "root", "root", 0)}


def test_a_packed_signed_patch_installs_on_a_unit_that_trusts_its_key(keys, patch, tmp_path):
    assert mkpatch("sign", patch, "--key", keys["release"]).returncode == 0
    out = tmp_path / "patch.tar"
    assert mkpatch("pack", patch, out, "--trusted", keys["release.pub"]).returncode == 0
    r = subprocess.run(trial_argv() + [str(out), "--brief", "--trust", str(keys["release.pub"])], capture_output=True,
                       text=True, timeout=600, env=dict(os.environ, UPDATER_BUILD_DIR=build_dir()))
    assert r.returncode == 0, r.stdout + r.stderr
    assert "SHA256SUMS.sig verifies with a trusted key" in " ".join(r.stdout.split())


def make_link(patch):
    os.symlink("zImage", patch / "kernel")


def make_fifo(patch):
    os.mkfifo(patch / "packages" / "pipe")


def edit_after_signing(patch):
    with open(patch / "rd.gz", "ab") as f:
        f.write(b"x")


def add_empty_marker(patch):
    (patch / "noflashupdate").mkdir()


def let_the_group_write(patch):
    os.chmod(patch / "rd.gz", 0o664)


@pytest.mark.parametrize("spoil, sign, options, says", [
    (make_link, False, [], "kernel"),
    (make_fifo, False, [], "pipe"),
    (edit_after_signing, True, [], "rd.gz: its digest does not match the signed manifest (changed after signing"),
    (add_empty_marker, True, [], "noflashupdate: a directory the signed manifest does not cover"),
    (None, True, ["--trusted", "stranger.pub"], "NOT AUTHENTIC: SHA256SUMS.sig"),
    (None, False, ["--trusted", "release.pub"], "NOT AUTHENTIC"),
    (let_the_group_write, True, [], "rd.gz: mode 0664: writable by group or others"),
    (lambda patch: os.chmod(patch / "updater", 0o4755), False, [], "updater: mode 4755: a set-uid, set-gid or sticky"),
])
def test_pack_refuses_what_should_not_ship(keys, patch, tmp_path, spoil, sign, options, says):
    if sign:
        assert mkpatch("sign", patch, "--key", keys["release"]).returncode == 0
    if spoil:
        spoil(patch)
    options = [str(keys[o]) if o in keys else o for o in options]
    out = tmp_path / "patch.tar"
    r = mkpatch("pack", patch, out, *options)
    assert r.returncode == 1 and says in r.stderr, r.stderr
    assert sorted(os.listdir(tmp_path)) == ["upd@te"], "nothing written"


def test_pack_fix_modes_ships_root_alone_modes(patch, tmp_path):
    os.chmod(patch / "updater", 0o4775)
    os.chmod(patch / "packages", 0o777)
    os.chmod(patch / "zImage", 0o600)
    os.chmod(patch / "rd.gz", 0o666)
    out = tmp_path / "patch.tar"
    r = mkpatch("pack", patch, out, "--fix-modes")
    assert r.returncode == 0, r.stderr
    with tarfile.open(out) as tar:
        modes = {m.name: (m.mode, m.uid, m.gid) for m in tar.getmembers()}
    assert modes["updater"] == (0o755, 0, 0) and modes["packages"] == (0o755, 0, 0)
    assert modes["zImage"] == (0o644, 0, 0) and modes["rd.gz"] == (0o644, 0, 0)
    assert {mode for mode, _, _ in modes.values()} == {0o644, 0o755}
    assert stat.S_IMODE(os.stat(patch / "rd.gz").st_mode) == 0o666, "the directory is left as it is"


def test_pack_refuses_to_write_into_the_patch(patch):
    r = mkpatch("pack", patch, patch / "packages" / "patch.tar")
    assert r.returncode == 1 and "lies inside the patch directory" in r.stderr, r.stderr
    assert not (patch / "packages" / "patch.tar").exists()


# ---- info

def test_info_tells_what_a_patch_is(keys, patch, tmp_path):
    r = mkpatch("info", patch)
    assert r.returncode == 0, r.stderr
    version = (patch / "VERSION").read_text()
    assert 'extractsize="' in version
    extract = version.split('\nextractsize="')[1].split('"')[0]
    lines = r.stdout.splitlines()
    assert lines[1:3] == ["version: 6.2-7400, buildphase 0, productversion 6.2", "model: plim_x86_testbed"]
    assert lines[3].startswith("images (bytes): zImage %d, rd.gz " % os.path.getsize(patch / "zImage"))
    assert lines[4] == "root file system: hda1.tgz (xz) %d bytes, extract size %s KiB (VERSION extractsize)" % (
        os.path.getsize(patch / "hda1.tgz"), extract)
    assert lines[5].startswith("packages (bytes): packages/FileStation.spk 262144, packages/MediaServer.spk")
    assert lines[6] == "signature: not signed (no SHA256SUMS.sig)"

    assert mkpatch("sign", patch, "--key", keys["release"]).returncode == 0
    assert "signature: signed (SHA256SUMS.sig present), key not checked" in mkpatch("info", patch).stdout
    # A tar made by hand, under one leading directory, reads as the directory does.
    out = tmp_path / "by-hand.tar"
    with tarfile.open(out, "w") as tar:
        tar.add(patch, arcname="upd@te")
    for target in (patch, out):
        r = mkpatch("info", target, "--trusted", keys["stranger.pub"], "--trusted", keys["release.pub"])
        assert r.returncode == 0, r.stdout + r.stderr
        assert "signature: signed by %s (SHA256:" % keys["release.pub"] in r.stdout
    edit_after_signing(patch)
    r = mkpatch("info", patch, "--trusted", keys["release.pub"])
    assert r.returncode == 1
    assert "signature: NOT AUTHENTIC: rd.gz: its digest does not match the signed manifest" in r.stdout


def pack_of(patch, out):
    assert mkpatch("pack", patch, out).returncode == 0
    return out


def manifest_last(patch, out):
    """pack's tar with the manifest and its signature moved to the end."""
    with tarfile.open(pack_of(patch, out.with_suffix(".pack"))) as tar:
        members = [(m, tar.extractfile(m).read() if m.isfile() else None) for m in tar.getmembers()]
    with tarfile.open(out, "w", format=tarfile.USTAR_FORMAT) as tar:
        for m, data in members[2:] + members[:2]:
            tar.addfile(m, io.BytesIO(data) if data is not None else None)
    return out


def tar_dot(patch, out, head_first):
    """tar -C DIR . sorted by name; head_first: with the manifest pair and the record named first."""
    names = ["."] + sorted("./" + os.path.relpath(os.path.join(root, n), patch)
                           for root, dirs, files in os.walk(patch) for n in dirs + files)
    if head_first:
        head = ["./SHA256SUMS", "./SHA256SUMS.sig", "./checksum.plim"]
        subprocess.run(["tar", "-C", patch, "-cf", out, "--no-recursion"] + head + [n for n in names if n not in head],
                       check=True)
    else:
        subprocess.run(["tar", "-C", patch, "-cf", out, "--sort=name", "."], check=True)
    return out


# (case, the tar made of a signed patch, --trusted given, what info's unit service line ends with)
RECEIVE_VERDICTS = [
    ("pack", pack_of, True, "; the unit's receive: takes it"),
    ("pack, no key", pack_of, False, "; the unit's receive: takes it"),
    ("manifest last", manifest_last, True,
     "; the unit's receive: refuses it: checksum.plim: SHA256SUMS must be the tar's first member "
     "(the signed manifest first)"),
    ("manifest last, no key", manifest_last, False,
     "; the unit's receive: refuses it: SHA256SUMS: out of place (it must come before the other members)"),
    ("tar -C DIR .", lambda p, o: tar_dot(p, o, False), True,
     "; the unit's receive: refuses it: VERSION: checksum.plim must come right after the manifest and its "
     "signature (sizes before data)"),
    ("tar -C DIR ., the manifest pair and record first", lambda p, o: tar_dot(p, o, True), True,
     "; the unit's receive: takes it"),
]


@pytest.mark.parametrize("case, make, keyed, says", RECEIVE_VERDICTS, ids=[c[0] for c in RECEIVE_VERDICTS])
def test_info_says_whether_the_units_receive_takes_a_tar(keys, patch, tmp_path, case, make, keyed, says):
    assert mkpatch("sign", patch, "--key", keys["release"]).returncode == 0
    trusted = ["--trusted", keys["release.pub"]] if keyed else []
    r = mkpatch("info", make(patch, tmp_path / "shipped.tar"), *trusted)
    # The verdict is the receive's alone: the update service's, and the status, are as before.
    assert r.returncode == 0, r.stdout + r.stderr
    service = [line for line in r.stdout.splitlines() if line.startswith("unit service: ")]
    assert service == ["unit service: " + ("takes it" if keyed else
                       "takes it if the unit trusts the key that signed it (give --trusted KEY)") + says], r.stdout
    assert "unit's receive" not in mkpatch("info", patch, *trusted).stdout, "a directory is not received"


SCHEMA = {
    "patch": str, "form": str, "version": dict, "model": str, "images": list, "rootfs": dict, "packages": list,
    "files": int, "bytes": int, "signature": dict, "service": dict, "problems": list,
}
VERSION_SCHEMA = {"release": str, "major": int, "minor": int, "build": int, "buildphase": int,
                  "productversion": str}
SIGNATURE_SCHEMA = {"state": str, "key": (str, type(None)), "fingerprint": (str, type(None)),
                    "reason": (str, type(None))}


def test_info_json_schema(keys, patch, tmp_path):
    assert mkpatch("sign", patch, "--key", keys["release"]).returncode == 0
    out = tmp_path / "patch.tar"
    assert mkpatch("pack", patch, out).returncode == 0
    reports = {}
    for target in (patch, out):
        r = mkpatch("info", target, "--json", "--trusted", keys["release.pub"])
        assert r.returncode == 0, r.stderr
        info = json.loads(r.stdout)
        for schema, obj in ((SCHEMA, info), (VERSION_SCHEMA, info["version"]),
                            (SIGNATURE_SCHEMA, info["signature"])):
            assert set(obj) == set(schema)
            for key, kind in schema.items():
                assert isinstance(obj[key], kind), (key, obj[key])
        for entry in info["images"] + info["packages"]:
            assert set(entry) == {"name", "size"} and isinstance(entry["name"], str) and isinstance(entry["size"], int)
        assert set(info["rootfs"]) == {"size", "codec", "extractsize_kib"} and info["rootfs"]["codec"] == "xz"
        reports[info.pop("form")] = info
        info.pop("patch")
    assert reports["directory"] == reports["tar"]
    info = reports["tar"]
    assert info["version"]["release"] == "6.2-7400" and info["model"] == "plim_x86_testbed"
    assert [i["name"] for i in info["images"]] == ["zImage", "rd.gz", "grub_cksum.plim"]
    assert info["signature"]["state"] == "verified" and info["signature"]["fingerprint"].startswith("SHA256:")
    der = subprocess.run(["openssl", "pkey", "-pubin", "-in", str(keys["release.pub"]), "-outform", "DER"],
                         capture_output=True, check=True).stdout
    assert info["signature"]["fingerprint"] == "SHA256:" + hashlib.sha256(der).hexdigest()
    assert info["problems"] == []
    assert info["service"] == {"takes": True, "reason": None}
    # Group-writable: the directory is refused; its tar packed with --fix-modes is taken.
    os.chmod(patch / "packages", 0o775)
    assert mkpatch("pack", patch, out, "--fix-modes").returncode == 0
    for target in (patch, out):
        r = mkpatch("info", target, "--json", "--trusted", keys["release.pub"])
        assert r.returncode == (1 if target == patch else 0), r.stdout + r.stderr
        assert json.loads(r.stdout)["service"] == (
            {"takes": False, "reason": "packages: mode 0775: writable by group or others"} if target == patch
            else {"takes": True, "reason": None})
    os.chmod(patch / "packages", 0o755)

    (patch / "VERSION").unlink()
    (patch / "rd.gz").unlink()
    info = json.loads(mkpatch("info", patch, "--json").stdout)
    assert info["version"] is None and info["model"] is None and info["rootfs"]["extractsize_kib"] is None
    assert info["signature"] == {"state": "signed", "key": None, "fingerprint": None, "reason": None}
    assert info["service"]["takes"] is None
    assert info["problems"] == ["VERSION is missing: the updater refuses the patch",
                                "rd.gz is missing: the updater refuses the patch"]
