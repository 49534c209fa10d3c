"""mkpatch receive: a packed patch into its patch directory, written only from what the signed manifest
(or, without keys, the checksum record) allows. Hostile tars are refused with status 3, naming the
member, and leave nothing at the patch directory nor a partial folder beside it."""

import io
import os
import subprocess
import tarfile

import pytest

from appliance import build_path

MKPATCH = build_path("bin", "mkpatch")
CKSUM = build_path("bin", "standin", "cksum")
REFUSED = 3

pytestmark = [
    pytest.mark.skipif(not os.path.exists(MKPATCH), reason="not built: " + MKPATCH),
    pytest.mark.skipif(os.geteuid() != 0, reason="the receive makes root's files"),
]


def mkpatch(*args):
    return subprocess.run([MKPATCH, "--cksum", CKSUM] + [str(a) for a in args], capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)


def openssl(*args):
    subprocess.run(["openssl"] + [str(a) for a in args], check=True, capture_output=True)


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys")
    for name in ("release", "stranger"):
        openssl("genpkey", "-algorithm", "ed25519", "-out", d / name)
        openssl("pkey", "-in", d / name, "-pubout", "-out", d / (name + ".pub"))
    return d


def make_patch(directory, key=None):
    directory.mkdir()
    (directory / "zImage").write_bytes(b"kernel image " * 100)
    (directory / "VERSION").write_text('unique="model"\nmajorversion="6"\n')
    (directory / "updater").write_bytes(b"#!/bin/sh\nexit 0\n")
    os.chmod(directory / "updater", 0o755)
    (directory / "packages").mkdir()
    (directory / "packages" / "a.spk").write_bytes(b"package " * 300)
    assert mkpatch("checksum", directory).returncode == 0
    if key:
        r = mkpatch("sign", directory, "--key", key)
        assert r.returncode == 0, r.stderr
    return directory


@pytest.fixture(scope="module")
def packed(keys, tmp_path_factory):
    """{"signed" | "unsigned" | "stranger": (patch directory, its tar)}."""
    d = tmp_path_factory.mktemp("packed")
    made = {}
    for name, key in (("signed", keys / "release"), ("unsigned", None), ("stranger", keys / "stranger")):
        patch = make_patch(d / name, key)
        out = d / (name + ".tar")
        r = mkpatch("pack", patch, out)
        assert r.returncode == 0, r.stderr
        made[name] = (patch, out)
    return made


def members_of(tar_path):
    with tarfile.open(tar_path) as tar:
        return [(m, tar.extractfile(m).read() if m.isfile() else b"") for m in tar.getmembers()]


def write_tar(members, fmt=tarfile.USTAR_FORMAT):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as tar:
        for info, data in members:
            info.size = len(data) if info.isfile() else 0
            tar.addfile(info, io.BytesIO(data) if info.isfile() else None)
    return out.getvalue()


def entry(name, kind=tarfile.REGTYPE, data=b"", mode=0o644, linkname=""):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.linkname = kind, mode, linkname
    return info, data


def replaced(members, name, make):
    return [make(m, d) if m.name == name else (m, d) for m, d in members]


def with_mode(mode):
    def change(info, data):
        info.mode = mode
        return info, data
    return change


def added(*extra):
    return lambda ms: ms + list(extra)


def corrupt_header(tar_bytes, index):
    data = bytearray(tar_bytes)
    data[index * 512 + 5] ^= 0x20  # inside the name: the header's checksum no longer matches
    return bytes(data)


def bytes_change(ms, raw):
    return raw


# (case, the patch packed, change to its members or None, change to its bytes or None, keyed, says)
HOSTILE = [
    ("symlink", "signed", added(entry("link", tarfile.SYMTYPE, linkname="/etc/shadow")), None, True,
     "link: a symbolic link"),
    ("hard link", "signed", added(entry("hard", tarfile.LNKTYPE, linkname="zImage")), None, True,
     "hard: a hard link"),
    ("device", "signed", added(entry("dev", tarfile.CHRTYPE)), None, True, "dev: a character device"),
    ("fifo", "signed", added(entry("fifo", tarfile.FIFOTYPE)), None, True, "fifo: a FIFO"),
    ("set-uid", "signed", lambda ms: replaced(ms, "updater", with_mode(0o4755)), None, True,
     "updater: a set-uid file (a shipped patch holds none)"),
    ("sticky directory", "signed", lambda ms: replaced(ms, "packages", with_mode(0o1755)), None, True,
     "packages: a sticky directory"),
    ("directory for a file", "signed",
     lambda ms: replaced(ms, "zImage", lambda m, d: entry("zImage", tarfile.DIRTYPE, mode=0o755)), None, True,
     "zImage: a directory where the manifest lists a file"),
    ("leads out", "signed", added(entry("../evil", data=b"x")), None, True, "../evil: a name that leads out"),
    ("absolute", "signed", added(entry("/etc/evil", data=b"x")), None, True, "/etc/evil: a name that leads out"),
    ("repeated", "signed", lambda ms: ms + [m for m in ms if m[0].name == "zImage"], None, True,
     "zImage: in the tar twice"),
    ("listed but missing", "signed", lambda ms: [m for m in ms if m[0].name != "packages/a.spk"], None, True,
     "packages/a.spk: listed in the manifest but not in the tar"),
    ("present but not listed", "signed", added(entry("extra", data=b"x")), None, True,
     "extra: not listed in the manifest"),
    ("uncovered directory", "signed", added(entry("noflashupdate", tarfile.DIRTYPE, mode=0o755)), None, True,
     "noflashupdate: a directory the manifest does not cover"),
    ("longer than listed", "signed", lambda ms: replaced(ms, "zImage", lambda m, d: (m, d + b"x")), None, True,
     "zImage: its size in the tar"),
    ("shorter than listed", "signed", lambda ms: replaced(ms, "zImage", lambda m, d: (m, d[:-1])), None, True,
     "zImage: its size in the tar"),
    ("changed data", "signed", lambda ms: replaced(ms, "packages/a.spk", lambda m, d: (m, d.upper())), None, True,
     "packages/a.spk: its digest does not match the manifest"),
    ("manifest not first", "signed", lambda ms: ms[2:] + ms[:2], None, True,
     "checksum.plim: SHA256SUMS must be the tar's first member"),
    ("another key", "stranger", None, None, True, "SHA256SUMS.sig: the signature does not verify with any trusted key"),
    ("unsigned with keys", "unsigned", None, None, True, "checksum.plim: SHA256SUMS must be the tar's first member"),
    ("many small members", "signed", lambda ms: ms + [entry("f%05d" % i, data=b"x") for i in range(3000)], None, True,
     "f00000: not listed in the manifest"),
    ("truncated", "signed", None, lambda raw: raw[:len(raw) // 2], True, "cut short"),
    ("data after the end", "signed", None, lambda raw: raw + b"x" * 10240, True, "the tar: data after its end"),
    ("bad header checksum", "signed", None, lambda raw: corrupt_header(raw, 0), True,
     "the header at byte 0: a header's checksum does not match"),
    ("unsigned size differs", "unsigned", lambda ms: replaced(ms, "zImage", lambda m, d: (m, d + b"x")), None, False,
     "zImage: its size in the tar"),
    ("unsigned sum differs", "unsigned", lambda ms: replaced(ms, "zImage", lambda m, d: (m, d.upper())), None, False,
     "checksum.plim fails"),
    ("unsigned record not first", "unsigned", lambda ms: ms[1:] + ms[:1], None, False,
     "checksum.plim must come right after the manifest"),
]


@pytest.mark.parametrize("case, which, change, raw_change, keyed, says", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_a_hostile_packed_patch_is_refused_and_leaves_nothing(keys, packed, tmp_path, case, which, change,
                                                              raw_change, keyed, says):
    tar_path = packed[which][1]
    raw = write_tar(change(members_of(tar_path))) if change else tar_path.read_bytes()
    if raw_change:
        raw = raw_change(raw)
    shipped = tmp_path / "shipped.tar"
    shipped.write_bytes(raw)
    volume = tmp_path / "volume"
    volume.mkdir()
    trusted = ["--trusted", keys / "release.pub"] if keyed else []
    r = mkpatch("receive", shipped, volume / "upd@te", *trusted)
    assert r.returncode == REFUSED and says in r.stderr, r.stderr
    assert r.stderr.rstrip().endswith(": refused")
    assert os.listdir(volume) == [], "nothing at DIR and no partial folder"


def test_a_pax_header_is_refused(keys, packed, tmp_path):
    members = members_of(packed["signed"][1]) + [entry("x" * 120, data=b"long")]
    shipped = tmp_path / "pax.tar"
    shipped.write_bytes(write_tar(members, tarfile.PAX_FORMAT))
    volume = tmp_path / "volume"
    volume.mkdir()
    r = mkpatch("receive", shipped, volume / "upd@te", "--trusted", keys / "release.pub")
    assert r.returncode == REFUSED and "a pax extended header" in r.stderr, r.stderr
    assert os.listdir(volume) == []


def assert_received(patch, target, keys=None):
    for root, dirs, files in os.walk(target):
        for name in dirs + files:
            st = os.lstat(os.path.join(root, name))
            assert (st.st_uid, st.st_gid) == (0, 0)
            assert st.st_mode & 0o7777 in (0o644, 0o755), name
    for name in ("zImage", "updater", "packages/a.spk", "checksum.plim"):
        assert (target / name).read_bytes() == (patch / name).read_bytes()
    assert os.stat(target / "updater").st_mode & 0o777 == 0o755
    assert os.stat(target).st_mode & 0o7777 == 0o755
    verify = ["--trusted", keys / "release.pub"] if keys else []
    r = mkpatch("verify", target, "--record-only", *verify)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("which, keyed", [("signed", True), ("unsigned", False), ("signed", False)])
def test_a_good_patch_is_received_and_verifies(keys, packed, tmp_path, which, keyed):
    patch, tar_path = packed[which]
    target = tmp_path / "upd@te"
    r = mkpatch("receive", tar_path, target, *(["--trusted", keys / "release.pub"] if keyed else []))
    assert r.returncode == 0, r.stderr
    assert_received(patch, target, keys if keyed else None)
    assert sorted(os.listdir(tmp_path)) == ["upd@te"]


def test_what_is_at_dir_is_replaced_or_moved_aside(keys, packed, tmp_path):
    patch, tar_path = packed["signed"]
    target = tmp_path / "upd@te"
    trusted = ["--trusted", keys / "release.pub"]
    assert mkpatch("receive", tar_path, target, *trusted).returncode == 0
    # Root's own earlier patch goes.
    r = mkpatch("receive", tar_path, target, *trusted)
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(tmp_path)) == ["upd@te"]
    # Another user's file in it: the whole directory is kept aside.
    (target / "theirs").write_text("x")
    os.chown(target / "theirs", 1234, 1234)
    r = mkpatch("receive", tar_path, target, *trusted, "--json")
    assert r.returncode == 0, r.stderr
    aside = [n for n in os.listdir(tmp_path) if n != "upd@te"]
    assert len(aside) == 1 and aside[0].startswith("upd@te.aside-") and aside[0] in r.stdout
    assert (tmp_path / aside[0] / "theirs").exists()
    assert_received(patch, target, keys)


def test_a_refused_patch_leaves_nothing_at_dir_where_an_earlier_one_stood(keys, packed, tmp_path):
    # Nothing of the earlier patch may stay to be taken for the refused one; another user's folder at
    # the name is kept aside, never removed.
    patch, tar_path = packed["signed"]
    target = tmp_path / "upd@te"
    trusted = ["--trusted", keys / "release.pub"]
    assert mkpatch("receive", tar_path, target, *trusted).returncode == 0
    forged = tmp_path / "forged.tar"
    forged.write_bytes(tar_path.read_bytes()[:-4096])
    assert mkpatch("receive", forged, target, *trusted).returncode == REFUSED
    assert os.listdir(tmp_path) == ["forged.tar"]
    target.mkdir()
    (target / "theirs").write_text("x")
    os.chown(target / "theirs", 1234, 1234)
    assert mkpatch("receive", forged, target, *trusted).returncode == REFUSED
    aside = [n for n in os.listdir(tmp_path) if n.startswith("upd@te.aside-")]
    assert len(aside) == 1 and (tmp_path / aside[0] / "theirs").exists() and not target.exists()


def test_a_partial_folder_of_a_killed_receive_is_removed_at_the_next_start(keys, packed, tmp_path):
    # A killed receive leaves its folder with the partial mark in it. Root's folder without the mark
    # (one a user on the volume renamed to the pattern), another user's and another name's stay.
    stale, renamed, foreign, other = (tmp_path / n for n in (
        ".upd@te.receive-abc123", ".upd@te.receive-def456", ".upd@te.receive-xyz789", ".other.receive-abc123"))
    for d in (stale, renamed, foreign, other):
        d.mkdir()
        (d / "half").write_text("x")
        if d != renamed:
            (d / ".receive-partial").write_text("")
    os.chown(foreign, 1234, 1234)
    r = mkpatch("receive", packed["signed"][1], tmp_path / "upd@te", "--trusted", keys / "release.pub")
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(tmp_path)) == sorted([renamed.name, foreign.name, other.name, "upd@te"])
    assert (renamed / "half").exists()


def test_a_receive_cut_by_a_signal_leaves_nothing(keys, packed, tmp_path):
    volume = tmp_path / "volume"
    volume.mkdir()
    fifo = tmp_path / "slow"
    os.mkfifo(fifo)
    proc = subprocess.Popen([MKPATCH, "receive", str(fifo), str(volume / "upd@te"), "--trusted",
                             str(keys / "release.pub")], stderr=subprocess.PIPE, text=True)
    with open(fifo, "wb") as writer:
        writer.write(packed["signed"][1].read_bytes()[:8192])
        writer.flush()
        # The folder is filling once the manifest pair and the record are in.
        for _ in range(100):
            if os.listdir(volume):
                break
            subprocess.run(["sleep", "0.05"])
        assert os.listdir(volume), "the receive started filling its folder"
        proc.send_signal(15)
        _, err = proc.communicate(timeout=30)
    assert proc.returncode == 1 and "cut by a signal" in err, err
    assert os.listdir(volume) == []


def test_a_patch_received_from_a_url_resumes_and_is_never_spliced(keys, packed, tmp_path):
    # End to end through nginx: a connection cut halfway resumes into a whole patch; a file replaced on
    # the server at the cut is taken again from its start (here the unsigned patch, taken whole), never
    # half of one and half of the other.
    from nginx_server import FaultProxy, NginxServer
    signed, unsigned = packed["signed"][1].read_bytes(), packed["unsigned"][1].read_bytes()
    quick = ["--attempts", "3", "--stall-timeout", "2", "--connect-timeout", "2"]
    with NginxServer(str(tmp_path / "nginx")) as server:
        server.put("patch.tar", signed)
        with FaultProxy(server.port, [{"after": len(signed) // 2, "fault": "cut"}]) as proxy:
            r = mkpatch("receive", proxy.url("patch.tar"), tmp_path / "upd@te", "--trusted",
                        keys / "release.pub", *quick)
        assert r.returncode == 0, r.stderr
        assert_received(packed["signed"][0], tmp_path / "upd@te", keys)
        replace = {"after": len(signed) // 2, "fault": "cut",
                   "before_fault": lambda: server.put("patch.tar", unsigned, mtime=1_000_000)}
        with FaultProxy(server.port, [replace]) as proxy:
            r = mkpatch("receive", proxy.url("patch.tar"), tmp_path / "upd@te", *quick)
    assert r.returncode == 0 and "changed on the server while it was received; starting again from its first byte" in r.stderr, r.stderr
    assert_received(packed["unsigned"][0], tmp_path / "upd@te")
    assert not (tmp_path / "upd@te" / "SHA256SUMS.sig").exists()
