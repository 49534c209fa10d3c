"""Mistakes a patch producer makes, each caught by the patch tool or the trial before the patch ships,
with a message that names the fix. One table: add a row per mistake (the command(s) run, the exit status of
the last one, a fragment of its message)."""

import gzip
import lzma
import os
import shutil
import signal
import stat
import struct
import subprocess
import time

import pytest

from appliance import build_dir, updater_is_static
from test_patch_shipping import PIN, SOFTHSM_MODULE, needs_dynamic, token  # noqa: F401 (a fixture)
from test_trial_run import trial_argv

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MKPATCH = os.path.join(build_dir(), "bin", "mkpatch")
CKSUM = os.path.join(build_dir(), "bin", "standin", "cksum")
FIELDS = ["--unique", "plim_x86_testbed", "--majorversion", "6", "--minorversion", "2", "--buildnumber", "7400"]
# What "version" needs besides: the phase and the sizes build gives itself.
VERSION_REST = ["--buildphase", "GM", "--packageextractsize", "100", "--indexdbextractsize", "0",
                "--plimhdpackimgextractsize", "0"]


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """A producer's inputs: images, a root tree, a package, the updater and a signing key pair."""
    d = tmp_path_factory.mktemp("inputs")
    for name, data in (("kernel", b"k" * 70000), ("ramdisk", b"r" * 30000), ("grub", b"grub checksums\n"),
                       ("FileStation.spk", b"package\n"), ("File\nStation.spk", b"package\n"),
                       ("not-a-key.pem", b"not a key\n")):
        (d / name).write_bytes(data)
    (d / "tree" / "etc").mkdir(parents=True)
    (d / "tree" / "etc" / "release").write_bytes(b"new release\n" * 1000)
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(d / "key.pem")], check=True)
    subprocess.run(["openssl", "pkey", "-in", str(d / "key.pem"), "-pubout", "-out", str(d / "key.pub")], check=True)
    subprocess.run(["openssl", "genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                    str(d / "rsa.pem")], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", str(d / "key.pem"), "-aes256", "-passout", "env:PASSPHRASE", "-out",
                    str(d / "encrypted.pem")], check=True, env=dict(os.environ, PASSPHRASE="release team"))
    # Boot images by their content: a bzImage's boot protocol header, a ramdisk's gzip of a cpio archive.
    (d / "bzImage").write_bytes(bytes(0x202) + b"HdrS" + bytes(1000))
    (d / "initrd.gz").write_bytes(gzip.compress(b"070701" + b"0" * 500))
    # Root file systems that are not a tree or a tar.
    (d / "empty").mkdir()
    subprocess.run(["tar", "-C", str(d / "tree"), "-cf", str(d / "tree.tar"), "."], check=True)
    subprocess.run(["tar", "-C", str(d / "tree"), "-czf", str(d / "tree.tar.gz"), "."], check=True)
    (d / "ext4.img").write_bytes(bytes(1080) + b"\x53\xef" + bytes(3000))
    (d / "cd.iso").write_bytes(bytes(0x8001) + b"CD001" + bytes(2000))
    # Updaters a unit cannot run: another architecture's program, and one without an execute bit.
    (d / "arm-updater").write_bytes(elf_header(183))
    (d / "arm-updater").chmod(0o755)
    (d / "x86-updater").write_bytes(elf_header(62))
    (d / "x86-updater").chmod(0o644)
    # A kernel larger than a real unit's boot image partition (16 MiB) holds beside the old one.
    (d / "big-kernel").write_bytes(os.urandom(20 << 20))
    # An index archive of 3000 bytes of tar: 3 KiB.
    (d / "indexdb.txz").write_bytes(lzma.compress(bytes(3000)))
    # A tree the build account owns, inputs beside a leftover marker, the last release's VERSION.
    shutil.copytree(d / "tree", d / "tree-of-user")
    for root, dirs, files in os.walk(d / "tree-of-user"):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.chown(name, 1000, 1000)
    (d / "marked").mkdir()
    shutil.copy(d / "kernel", d / "marked" / "kernel")
    (d / "marked" / "noflashupdate").write_bytes(b"")
    (d / "previous").mkdir()
    (d / "previous" / "VERSION").write_text('majorversion="6"\nminorversion="1"\nproductversion="6.1"\n')
    return d


def elf_header(machine):
    """A 64-bit little-endian ELF executable's header for machine, with no program headers: static."""
    ident = b"\x7fELF\x02\x01\x01" + bytes(9)
    return struct.pack("<16sHHIQQQIHHHHHH", ident, 2, machine, 1, 0x400000, 0, 0, 0, 64, 56, 0, 64, 0, 0)


def build_args(inputs, out, *extra, skip=()):
    args = {"--kernel": "kernel", "--ramdisk": "ramdisk", "--grub-cksum": "grub", "--rootfs": "tree",
            "--package": "FileStation.spk", "--updater": os.path.join(build_dir(), "bin", "updater"),
            "--key": "key.pem"}
    argv = [MKPATCH, "--cksum", CKSUM, "build", str(out)]
    if "--updater" not in skip and not updater_is_static():
        argv.append("--allow-dynamic")  # the test bed's updater, a development build
    for option, name in args.items():
        if option not in skip:
            argv += [option, str(inputs / name)]
    fields = [f for f in FIELDS]
    for i in range(0, len(extra), 2):
        if extra[i] in fields:
            fields[fields.index(extra[i]) + 1] = extra[i + 1]
        else:
            fields += extra[i:i + 2]
    return argv + fields


def run(argv):
    # No terminal: a key's passphrase cannot be asked for.
    return subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600,
                          env=dict(os.environ, UPDATER_BUILD_DIR=build_dir()))


def tried(out, *options):
    """The trial of the built patch on a simulated unit."""
    return trial_argv() + [str(out), "--brief"] + list(options)


def unsign(out):
    for name in ("SHA256SUMS", "SHA256SUMS.sig"):
        os.unlink(out / name)


def append(path, data=b"x"):
    with open(path, "ab") as f:
        f.write(data)


def group_writable(out):
    """The tree as a build host with umask 002 leaves it: a file and a directory its group may write."""
    os.chmod(out / "packages", 0o775)
    os.chmod(out / "packages" / "FileStation.spk", 0o664)


def packed(out):
    return out.parent / "patch.tar"


def prepend_skippable_frame(path):
    """A zstd skippable frame (magic, length, data) before the archive's first frame, as pzstd writes."""
    note = b"pzstd"
    with open(path, "rb") as f:
        archive = f.read()
    with open(path, "wb") as f:
        f.write((0x184D2A50).to_bytes(4, "little") + len(note).to_bytes(4, "little") + note + archive)


# Each row: the mistake, the steps (a step is an argument vector or a function of (inputs, out)), the
# exit status of the last step and a fragment of its message that names the fix ({inputs}: the inputs'
# directory).
BUILD = "build"  # the sound build of the row's patch
MISTAKES = [
    ("build number typed with letters O",
     [lambda i, o: build_args(i, o, "--buildnumber", "74OO")], 1,
     "--buildnumber 74OO: not a number (the build number is digits only, e.g. 7321)"),
    ("major version given as major.minor",
     [lambda i, o: build_args(i, o, "--majorversion", "6.2")], 1,
     "--majorversion 6.2: not a number (the major version is digits only, e.g. 6; the minor version goes in "
     "--minorversion)"),
    ("extract size with a unit suffix",
     [lambda i, o: [MKPATCH, "version", str(i), "--extractsize", "200K"] + FIELDS + VERSION_REST], 1,
     "--extractsize 200K: not a plain number of KiB (a size in KiB is digits only, no unit suffix"),
    ("model the unit's unique never matches (a trailing blank)",
     [lambda i, o: build_args(i, o, "--unique", "plim_x86_testbed ")], 1,
     "--unique plim_x86_testbed : the updater reads it without its blanks or quotes"),
    ("build without a kernel",
     [lambda i, o: build_args(i, o, skip=("--kernel",))], 1, "missing --kernel FILE (the patch's zImage)"),
    ("kernel path that does not exist",
     [lambda i, o: build_args(i, o, "--kernel", str(i / "zImage-6.2"), skip=("--kernel",))], 1,
     "zImage-6.2: no such regular file (the patch's zImage)"),
    ("output directory already holds a patch",
     [BUILD, lambda i, o: build_args(i, o)], 1, "already there and not an empty directory; give a new directory"),
    ("signing key that is not a key (nothing left behind)",
     [lambda i, o: build_args(i, o, "--key", str(i / "not-a-key.pem"), skip=("--key",))], 1,
     "not-a-key.pem: not a PEM private key (make one with: openssl genpkey -algorithm ed25519)"),
    ("extract size smaller than the archive's",
     [BUILD, lambda i, o: [MKPATCH, "version", str(o), "--extractsize", "1"] + FIELDS + VERSION_REST,
      lambda i, o: [MKPATCH, "--cksum", CKSUM, "checksum", str(o)],
      lambda i, o: [MKPATCH, "verify", str(o), "--cksum", CKSUM]], 1,
     "VERSION's extractsize 1 KiB is smaller than hda1.tgz's extract size"),
    ("zstd archive's extract size given too small",
     [lambda i, o: build_args(i, o, "--codec", "zstd"),
      lambda i, o: [MKPATCH, "version", str(o), "--extractsize", "1"] + FIELDS + VERSION_REST,
      lambda i, o: [MKPATCH, "--cksum", CKSUM, "checksum", str(o)],
      lambda i, o: [MKPATCH, "verify", str(o), "--cksum", CKSUM]], 1,
     "VERSION's extractsize 1 KiB is smaller than hda1.tgz's extract size"),
    ("zstd archive behind a skippable frame, its extract size given too small",
     [lambda i, o: build_args(i, o, "--codec", "zstd"),
      lambda i, o: prepend_skippable_frame(o / "hda1.tgz"),
      lambda i, o: [MKPATCH, "version", str(o), "--extractsize", "1"] + FIELDS + VERSION_REST,
      lambda i, o: [MKPATCH, "--cksum", CKSUM, "checksum", str(o)],
      lambda i, o: [MKPATCH, "verify", str(o), "--cksum", CKSUM]], 1,
     "VERSION's extractsize 1 KiB is smaller than hda1.tgz's extract size"),
    ("block size asked of a zstd archive",
     [lambda i, o: build_args(i, o, "--codec", "zstd", "--block-size", "4")], 2,
     "--block-size is for xz; zstd decompresses fast enough on one core"),
    ("file changed after the checksum record",
     [BUILD, lambda i, o: append(o / "zImage"), lambda i, o: [MKPATCH, "verify", str(o), "--cksum", CKSUM]], 1,
     "zImage: checksum or size differs from the record"),
    ("checksum with the build machine's cksum (no -o 3)",
     [BUILD, lambda i, o: [MKPATCH, "checksum", str(o)]], 1,
     "the checksum program /usr/bin/cksum cannot be run, failed, or printed no checksum and size for \"-o 3 FILE\"; "
     "give the appliance's checksum tool with --cksum PATH"),
    ("major version 1, which every unit refuses (13)",
     [lambda i, o: build_args(i, o, "--majorversion", "1")], 1,
     "majorversion 1: the updater refuses a patch whose majorversion is 1 or less (13)"),
    ("index archive's extract size given in bytes",
     [lambda i, o: build_args(i, o, "--indexdb", str(i / "indexdb.txz"), "--indexdbextractsize", "3000")], 1,
     "indexdb.txz's size in bytes, where the unit reads KiB; give --indexdbextractsize 3"),
    ("extract size beyond what the unit's space checks count",
     [lambda i, o: build_args(i, o, "--packageextractsize", "99999999999999999999")], 1,
     "--packageextractsize 99999999999999999999: larger than the unit's space checks count"),
    ("root tree owned by the build account: built, with a warning",
     [lambda i, o: build_args(i, o, "--rootfs", str(i / "tree-of-user"), skip=("--rootfs",))], 0,
     "warning: --rootfs {inputs}/tree-of-user: 3 entries not owned by root (the first: ., uid 1000): they land on "
     "the unit with that uid"),
    ("zstd archive: built, with a warning",
     [lambda i, o: build_args(i, o, "--codec", "zstd")], 0,
     "warning: --codec zstd: a unit short of room stages hda1.tgz as it is (PlimUpgrade.tar.gz), and the new "
     "system's first boot must then read zstd"),
    ("marker left beside the inputs: built, with a warning",
     [lambda i, o: build_args(i, o, "--kernel", str(i / "marked" / "kernel"), skip=("--kernel",))], 0,
     "warning: {inputs}/marked/noflashupdate: the marker noflashupdate is left beside the inputs"),
    ("last release's productversion kept: built, with a warning",
     [lambda i, o: build_args(i, o, "--previous", str(i / "previous"), "--productversion", "6.1")], 0,
     "warning: productversion 6.1 is the last release's (--previous {inputs}/previous, version 6.1), while this "
     "patch is 6.2"),
    ("build number with a line break (it would add a key)",
     [lambda i, o: build_args(i, o, "--buildnumber", "74\n00")], 1,
     "the value of --buildnumber holds a line break, which would start another key"),
    ("passphrase given on the command line",
     [lambda i, o: build_args(i, o, "--passin", "pass:release team")], 2,
     "--passin pass:... puts the secret on the command line, where other users can read it"),
    ("package named with a line break",
     [lambda i, o: build_args(i, o, "--package", str(i / "File\nStation.spk"), skip=("--package",))], 1,
     "a name with a blank, tab, line break or backslash, which the checksum record or the signed manifest cannot "
     "carry; rename the file"),
    ("signing key of another type (RSA)",
     [lambda i, o: build_args(i, o, "--key", str(i / "rsa.pem"), skip=("--key",))], 1,
     "an Ed25519 key is needed"),
    ("encrypted signing key without its passphrase (no terminal)",
     [lambda i, o: build_args(i, o, "--key", str(i / "encrypted.pem"), skip=("--key",))], 1,
     "the key is encrypted; give its passphrase with --passin env:VAR, file:PATH, fd:N or stdin"),
    ("file added after signing",
     [BUILD, lambda i, o: append(o / "noflashupdate", b""),
      lambda i, o: [MKPATCH, "verify", str(o), "--cksum", CKSUM, "--trusted", str(i / "key.pub")]], 1,
     "NOT AUTHENTIC"),
    ("patch shipped unsigned, tried without the unit's key",
     [BUILD, lambda i, o: unsign(o), lambda i, o: tried(o)], 0,
     "the patch is not signed (no SHA256SUMS.sig): a unit that trusts keys refuses it"),
    ("tree group-writable, packed",
     [BUILD, lambda i, o: group_writable(o), lambda i, o: [MKPATCH, "pack", str(o), str(packed(o))]], 1,
     "/packages: mode 0775: writable by group or others, which the unit's update service refuses (72): "
     "chmod go-w it, or pack with --fix-modes"),
    ("tree group-writable, packed with --fix-modes: the unit takes it",
     [BUILD, lambda i, o: group_writable(o),
      lambda i, o: [MKPATCH, "pack", str(o), str(packed(o)), "--fix-modes"],
      lambda i, o: tried(packed(o), "--trust", str(i / "key.pub"))], 0,
     "SHA256SUMS.sig verifies with a trusted key"),
    ("tree group-writable, looked at with info",
     [BUILD, lambda i, o: group_writable(o), lambda i, o: [MKPATCH, "info", str(o), "--trusted", str(i / "key.pub")]],
     1, "unit service: refuses it (72): packages: mode 0775: writable by group or others"),
    ("patch packed unsigned",
     [BUILD, lambda i, o: unsign(o), lambda i, o: [MKPATCH, "pack", str(o), str(packed(o))]], 0,
     "the patch is not signed (no SHA256SUMS.sig): a unit that trusts keys refuses it (72); "
     "sign it with mkpatch sign"),
    ("patch packed by hand with tar -C DIR . (info takes it)",
     [BUILD, lambda i, o: ["tar", "-C", str(o), "-cf", str(packed(o)), "."],
      lambda i, o: [MKPATCH, "info", str(packed(o)), "--trusted", str(i / "key.pub")]], 0,
     "every file matches unit service: takes it"),
    ("updater linked dynamically",
     [lambda i, o: build_args(i, o, "--updater", "/usr/bin/true", skip=("--updater",))], 1,
     "/usr/bin/true: is dynamically linked (needs /lib64/ld-linux-x86-64.so.2): a unit runs it on its old system; "
     "build it with %s/scripts/build --static" % REPO),
    ("updater for another architecture",
     [lambda i, o: build_args(i, o, "--updater", str(i / "arm-updater"), skip=("--updater",))], 1,
     "arm-updater: a program for another architecture (ELF machine 183); the unit is x86-64"),
    ("updater without an execute bit",
     [lambda i, o: build_args(i, o, "--updater", str(i / "x86-updater"), skip=("--updater",))], 1,
     "x86-updater: not executable; chmod +x it"),
    ("updater that is a script",
     [lambda i, o: build_args(i, o, "--updater", os.path.join(REPO, "tools", "updater-trial"), skip=("--updater",))],
     1, "updater-trial: a script, not a program"),
    ("kernel and ramdisk swapped",
     [lambda i, o: build_args(i, o, "--kernel", str(i / "initrd.gz"), "--ramdisk", str(i / "bzImage"),
                              skip=("--kernel", "--ramdisk"))], 1,
     "--kernel {inputs}/initrd.gz and --ramdisk {inputs}/bzImage are swapped"),
    ("ramdisk given as the kernel",
     [lambda i, o: build_args(i, o, "--kernel", str(i / "initrd.gz"), "--ramdisk", str(i / "initrd.gz"),
                              skip=("--kernel", "--ramdisk"))], 1,
     "initrd.gz: a gzip file, as a ramdisk is, not a kernel: the kernel is a bzImage"),
    ("kernel given as the ramdisk",
     [lambda i, o: build_args(i, o, "--kernel", str(i / "bzImage"), "--ramdisk", str(i / "bzImage"),
                              skip=("--kernel", "--ramdisk"))], 1,
     "bzImage: a kernel (bzImage), not a ramdisk: the ramdisk is a gzip of a cpio archive"),
    ("test images that are no kernel or ramdisk: built, with a warning",
     [lambda i, o: build_args(i, o)], 0,
     "warning: --kernel {inputs}/kernel: no bzImage header (\"HdrS\" at 0x202)"),
    ("real kernel and ramdisk: built",
     [lambda i, o: build_args(i, o, "--kernel", str(i / "bzImage"), "--ramdisk", str(i / "initrd.gz"),
                              skip=("--kernel", "--ramdisk"))], 0, "patch built, verified and signed"),
    ("root file system given as a .tar.gz",
     [lambda i, o: build_args(i, o, "--rootfs", str(i / "tree.tar.gz"), skip=("--rootfs",))], 1,
     "tree.tar.gz: a compressed file, gzip (.tar.gz, .tgz), where an uncompressed tar or a tree is taken"),
    ("root file system given as an ext4 image",
     [lambda i, o: build_args(i, o, "--rootfs", str(i / "ext4.img"), skip=("--rootfs",))], 1,
     "ext4.img: an ext2/3/4 file-system image where a tree or a tar is taken: mount it"),
    ("root file system given as an ISO image",
     [lambda i, o: build_args(i, o, "--rootfs", str(i / "cd.iso"), skip=("--rootfs",))], 1,
     "cd.iso: an ISO 9660 image where a tree or a tar is taken"),
    ("root file system given as an empty directory",
     [lambda i, o: build_args(i, o, "--rootfs", str(i / "empty"), skip=("--rootfs",))], 1,
     "empty: a directory with no file in it: give the root file system's tree"),
    ("root file system given as a tar: built",
     [lambda i, o: build_args(i, o, "--rootfs", str(i / "tree.tar"), skip=("--rootfs",))], 0,
     "patch built, verified and signed"),
    ("kernel too large for a real unit's boot image partition",
     [lambda i, o: build_args(i, o, "--kernel", str(i / "big-kernel"), skip=("--kernel",)),
      lambda i, o: tried(o, "--trust", str(i / "key.pub"))], 16,
     "REFUSED, nothing changed: status 16"),
    ("patch made for another model",
     [BUILD, lambda i, o: tried(o, "--model", "plim_arm_other", "--trust", str(i / "key.pub"))], 12,
     "REFUSED, nothing changed: status 12"),
    ("global option after the command is taken, a misspelt one is refused",
     [lambda i, o: [MKPATCH, "verify", str(i), "--chksum", CKSUM]], 2, "mkpatch verify: unknown option --chksum"),
]


@pytest.mark.parametrize("mistake, steps, status, fragment", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_producer_mistake_is_caught_with_its_fix(inputs, tmp_path, mistake, steps, status, fragment):
    out = tmp_path / "patch"
    r = None
    fragment = fragment.replace("{inputs}", str(inputs))
    for step in steps:
        argv = build_args(inputs, out) if step == BUILD else step(inputs, out)
        if argv is None:
            continue
        r = run(argv)
        if step == BUILD:
            assert r.returncode == 0, r.stdout + r.stderr
    assert r.returncode == status, r.stdout + r.stderr
    assert fragment in " ".join((r.stdout + r.stderr).split())
    if "build" in argv and not any(s == BUILD for s in steps) and r.returncode != 0:
        # A refused or failed build leaves no patch and no half-made one beside it.
        assert os.listdir(tmp_path) == []
        # Every input is checked before the root file system is compressed.
        assert "hda1.tgz written" not in r.stdout, r.stdout


@pytest.mark.parametrize("codec", ["xz", "zstd"])
def test_build_makes_a_sealed_signed_patch(inputs, tmp_path, codec):
    out = tmp_path / "patch"
    out.mkdir()  # an empty directory may be given
    r = run(build_args(inputs, out, "--indexdbextractsize", "64", "--codec", codec))
    assert r.returncode == 0, r.stdout + r.stderr
    assert sorted(os.listdir(tmp_path)) == ["patch"]
    names = sorted(os.listdir(out))
    assert names == ["SHA256SUMS", "SHA256SUMS.sig", "VERSION", "checksum.plim", "grub_cksum.plim", "hda1.tgz",
                     "packages", "rd.gz", "updater", "zImage"]
    for name in names:
        mode = stat.S_IMODE(os.stat(out / name).st_mode)
        assert mode == (0o755 if name in ("updater", "packages") else 0o644), (name, oct(mode))
    assert (out / "packages" / "FileStation.spk").read_bytes() == b"package\n"
    version = (out / "VERSION").read_text()
    extract = r.stdout.split("extract size ")[1].split(" KiB")[0]
    assert 'extractsize="%s"\n' % extract in version and 'packageextractsize="%s"\n' % extract in version
    assert 'indexdbextractsize="64"\n' in version and 'buildphase="GM"\n' in version
    r = run([MKPATCH, "--cksum", CKSUM, "verify", str(out), "--trusted", str(inputs / "key.pub")])
    assert r.returncode == 0, r.stdout + r.stderr
    assert "holds hda1.tgz's extract size" in r.stdout
    magic = {"xz": b"\xfd7zXZ\x00", "zstd": b"\x28\xb5\x2f\xfd"}[codec]
    assert (out / "hda1.tgz").read_bytes().startswith(magic)
    # A zstd archive staged as it is must be read by the new system's first boot: the producer is told.
    assert ("the new system's first boot must then read zstd" in r.stdout) == (codec == "zstd")


@needs_dynamic
def test_build_signs_with_a_key_on_a_token_and_tries_it_first(inputs, tmp_path, token):
    uri = "pkcs11:token=release;object=patch-key"
    wrong_pin = tmp_path / "wrong-pin"
    wrong_pin.write_text("0000\n")
    cases = [
        # (further options, exit status, what the output says)
        (["--passin", "file:%s" % token["pin"]], 0, "patch built, verified and signed"),
        (["--passin", "file:%s" % wrong_pin], 1, "--key %s: the token refused the PIN: wrong PIN" % uri),
    ]
    for options, status, says in cases:
        out = tmp_path / "patch"
        shutil.rmtree(out, ignore_errors=True)
        argv = build_args(inputs, out, "--key", uri, "--pkcs11-module", SOFTHSM_MODULE, *options, skip=("--key",))
        r = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, env=token["env"])
        assert r.returncode == status and says in r.stdout + r.stderr, r.stdout + r.stderr
        assert PIN not in r.stdout + r.stderr
        if status == 0:
            r = run([MKPATCH, "--cksum", CKSUM, "verify", str(out), "--trusted", str(token["pub"])])
            assert r.returncode == 0, r.stdout + r.stderr
        else:
            assert "hda1.tgz written" not in r.stdout and not out.exists()


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_an_interrupted_build_leaves_no_scratch_directory(inputs, tmp_path, sig):
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "blob").write_bytes(os.urandom(160 << 20))  # random data: xz takes several seconds over it
    work = tmp_path / "work"
    work.mkdir()
    argv = build_args(inputs, work / "patch", "--rootfs", str(tree), skip=("--rootfs",))
    build = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    while build.poll() is None and not os.listdir(work):
        time.sleep(0.05)
    time.sleep(1)  # into the archiving or the compression
    build.send_signal(sig)
    out, err = build.communicate(timeout=120)
    assert build.returncode == -sig, out + err
    assert "not made, its scratch directory removed" in err, err
    assert os.listdir(work) == []


def zstd_window(archive):
    listing = subprocess.run(["zstd", "-lv", str(archive)], capture_output=True, text=True, check=True).stdout
    line = next(line for line in listing.splitlines() if line.strip().startswith("Window Size:"))
    return int(line.split("(")[1].split()[0])


def test_a_zstd_root_archive_keeps_the_unit_decompressing_within_a_small_window(tmp_path):
    # Larger than level 19's own window (8 MiB), so the window is the producer's choice, not the tar's size.
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "blob").write_bytes(bytes(12 << 20))
    out = tmp_path / "patch"
    out.mkdir()
    r = run([MKPATCH, "rootfs", str(out), str(tree), "--codec", "zstd"])
    assert r.returncode == 0, r.stdout + r.stderr
    assert zstd_window(out / "hda1.tgz") <= 2 << 20
