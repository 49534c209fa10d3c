"""The Debian packages as a user gets them (scripts/package --test; skipped unless UPDATER_DEB_DIR names the
directory holding the .deb files): installed with dpkg, the installed commands make, sign and try a patch on
the installed static updater, the installed service refuses a forged patch and runs a good one, systemd
accepts its unit, and purging both leaves the machine as it was."""

import glob
import os
import re
import shutil
import subprocess

import pytest

from appliance.full_patch import PATCH_DIR
from test_signed_patches import keys  # noqa: F401 (a fixture)
from test_unit_service import REFUSED, forge, service_unit, updater_runs

DEB_DIR = os.environ.get("UPDATER_DEB_DIR")
PACKAGES = ("updater-tools", "updater-unit")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
pytestmark = pytest.mark.skipif(not DEB_DIR, reason="no packages given (UPDATER_DEB_DIR; scripts/package --test)")


def multiarch():
    return subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True, text=True,
                          check=True).stdout.strip()


def lib_dir():
    return "/usr/lib/%s/updater" % multiarch()


def installed(package):
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", package], capture_output=True, text=True)
    return r.returncode == 0 and "installed" in r.stdout.split()[-1:]


def run(argv, **kwargs):
    """A command as a user runs it: the installed build, not this tree's."""
    env = {k: v for k, v in os.environ.items() if k != "UPDATER_BUILD_DIR"}
    return subprocess.run(argv, capture_output=True, text=True, env=env, cwd="/", **kwargs)


@pytest.fixture(scope="module")
def packages():
    """Both packages installed for the module's tests, purged afterwards (also when a test failed)."""
    for package in PACKAGES:
        assert not installed(package), "%s is installed already: remove it first" % package
    debs = [path for package in PACKAGES for path in glob.glob(os.path.join(DEB_DIR, package + "_*.deb"))]
    assert len(debs) == 2, os.listdir(DEB_DIR)
    files = {}
    try:
        r = subprocess.run(["dpkg", "-i"] + debs, capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
        for package in PACKAGES:
            listed = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=True).stdout
            files[package] = [p for p in listed.splitlines() if os.path.lexists(p) and not os.path.isdir(p)]
        yield files
    finally:
        r = subprocess.run(["dpkg", "--purge"] + list(PACKAGES), capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
    for package in PACKAGES:
        assert not installed(package)
    left = [p for names in files.values() for p in names if os.path.lexists(p)]
    assert left == [] and not os.path.exists(lib_dir())


def test_the_packages_share_no_file(packages):
    tools, unit = (set(packages[p]) for p in PACKAGES)
    assert tools and unit and not tools & unit
    assert "/usr/bin/mkpatch" in tools and lib_dir() + "/unit/mkpatch" in unit


@pytest.mark.parametrize("command", ["mkpatch", "updater-trial", "make-sample-patch"])
def test_the_installed_commands_print_the_one_version(packages, command):
    version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "updater-tools"], capture_output=True,
                             text=True, check=True).stdout
    r = run([shutil.which(command, path="/usr/bin"), "--version"])
    assert (r.returncode, r.stdout) == (0, "%s %s\n" % (command, version)), r.stderr


def test_a_patch_made_and_signed_with_the_installed_tools_installs_in_the_trial(packages, tmp_path):
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(tmp_path / "release.pem")],
                   check=True)
    subprocess.run(["openssl", "pkey", "-in", str(tmp_path / "release.pem"), "-pubout", "-out",
                    str(tmp_path / "release.pub")], check=True)
    (tmp_path / "zImage").write_bytes(os.urandom(64 << 10))
    (tmp_path / "rd.gz").write_bytes(os.urandom(32 << 10))
    (tmp_path / "grub_cksum.plim").write_bytes(b"grub checksums\n")
    rootfs = tmp_path / "rootfs" / "etc"
    rootfs.mkdir(parents=True)
    (rootfs / "release").write_bytes(b"new release\n")
    patch = str(tmp_path / "upd@te")
    r = run(["mkpatch", "--cksum", lib_dir() + "/cksum", "build", patch, "--kernel", str(tmp_path / "zImage"),
             "--ramdisk", str(tmp_path / "rd.gz"), "--grub-cksum", str(tmp_path / "grub_cksum.plim"),
             "--rootfs", str(tmp_path / "rootfs"), "--updater", lib_dir() + "/updater",
             "--unique", "plim_x86_testbed", "--majorversion", "6", "--minorversion", "2",
             "--buildnumber", "7400", "--key", str(tmp_path / "release.pem")])
    assert r.returncode == 0, r.stdout + r.stderr
    r = run(["updater-trial", "--brief", "--trust", str(tmp_path / "release.pub"), patch], timeout=600)
    assert r.returncode == 0 and "verdict: INSTALLED" in r.stdout, r.stdout[-3000:] + r.stderr


@pytest.fixture
def installed_build(packages, monkeypatch):
    """The simulated unit takes its patch tool, stand-ins and updater from the installed trial's files."""
    monkeypatch.setenv("UPDATER_BUILD_DIR", lib_dir() + "/trial/build")


def test_the_installed_service_refuses_a_forged_patch_and_runs_a_good_one(installed_build, make_appliance, keys):
    service = lib_dir() + "/unit/apply-patch"
    unit = service_unit(make_appliance, keys, installed=True)
    forge(unit)
    r = unit.run([service, "/volume1"])
    assert r.returncode == REFUSED and updater_runs(unit) == [], r.stderr
    unit = service_unit(make_appliance, keys, updater=None, installed=True)
    r = unit.run([service, "/volume1"])
    assert (r.returncode, unit.progress()) == (0, ("R", 0)), r.stderr
    assert unit.read_file(PATCH_DIR + "/updater") == open(lib_dir() + "/updater", "rb").read()


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_systemd_accepts_the_installed_unit(packages):
    r = run(["systemd-analyze", "verify", "--man=no", "updater-patch@volume1.service"])
    assert (r.returncode, r.stderr) == (0, ""), r.stderr


# A path of a build tree or a checkout, as a hint would name it: build/bin/..., scripts/build, tests/...
BUILD_TREE_PATH = re.compile(r"(?<![\w/.-])(build|build-static|build-asan|scripts|tests)/")


def test_the_installed_tools_name_installed_paths_only(packages, tmp_path):
    """What the installed commands print, their hints included, names no build tree or checkout."""
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "file").write_bytes(b"data\n")
    (tmp_path / "dynamic").mkdir()
    shutil.copy("/bin/true", str(tmp_path / "dynamic" / "updater"))
    cases = [
        (["mkpatch", "--help"], None),
        (["updater-trial", "--help"], None),
        (["make-sample-patch", "--help"], None),
        (["make-sample-patch", str(tmp_path / "sample"), "--rootfs-mib", "1"], None),
        (["make-sample-patch", str(tmp_path / "sample")], "File exists"),
        (["mkpatch", "--cksum", "/nonexistent/cksum", "checksum", str(tmp_path / "data")],
         "--cksum PATH (%s/cksum)" % lib_dir()),
        (["mkpatch", "build", str(tmp_path / "out"), "--updater", "/bin/true"],
         "use the static updater %s/updater" % lib_dir()),
        (["updater-trial", str(tmp_path / "dynamic")], "use the static updater %s/updater" % lib_dir()),
    ]
    for argv, hint in cases:
        r = run(argv)
        output = r.stdout + r.stderr
        assert r.returncode in (0, 1, 125) and "Traceback" not in output, (argv, output)
        assert BUILD_TREE_PATH.search(output) is None and REPO not in output, (argv, output)
        assert hint is None or hint in output, (argv, output)
