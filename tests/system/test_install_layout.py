"""What "cmake --install" lays out from this build into an empty prefix: every file of the dynamic build's
producer tools (with what the trial reads at run time) or of the static build's programs and service, and
nothing of the test bed; that it refuses what was not built rather than leave a dangling link; and the one
project version that the installed commands print and the Debian packages carry."""

import os
import re
import subprocess

import pytest

from appliance import build_dir, build_path

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
APPLIANCE_MODULES = ("__init__", "blocklog", "blocklog_records", "full_patch", "helper", "sysapi", "syslog_capture", "unit",
                     "unitfs")
DOCS = ("README.md", "patch-format.md", "mkpatch.md", "unit-service.md")


def cache_value(name):
    with open(build_path("CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def static_build():
    return cache_value("UPDATER_STATIC") in ("ON", "TRUE", "1")


def expected_files(lib):
    """{path below the prefix: link target or None for a file} of this build's install."""
    up = lib + "/updater"
    if static_build():
        return {up + "/updater": None, up + "/unit/mkpatch": None, up + "/unit/apply-patch": None,
                "lib/systemd/system/updater-patch@.service": None, "share/doc/updater/unit-service.md": None,
                "share/man/man8/apply-patch.8": None}
    trial = up + "/trial"
    files = {
        static_updater(lib): None,
        "bin/mkpatch": None,
        "bin/updater-trial": os.path.relpath(trial + "/tools/updater-trial", "bin"),
        "bin/make-sample-patch": os.path.relpath(trial + "/tools/make-sample-patch", "bin"),
        up + "/cksum": None,
        trial + "/build/project-version": None,
        trial + "/build/status-table.json": None,
        trial + "/build/bin/mkpatch": os.path.relpath("bin/mkpatch", trial + "/build/bin"),
        trial + "/build/bin/updater": "../../../updater",
        trial + "/build/bin/standin/cksum": "../../../../cksum",
        trial + "/build/bin/standin/sfdisk": None,
        trial + "/build/bin/standin/recorder": None,
        "share/man/man1/mkpatch.1": None, "share/man/man1/updater-trial.1": None,
        "share/man/man1/make-sample-patch.1": None, "share/man/man8/updater.8": None,
    }
    for name in ("updater-trial", "make-sample-patch", "trial_screen.py", "trial_verdict.py"):
        files[trial + "/tools/" + name] = None
    for module in APPLIANCE_MODULES:
        files[trial + "/appliance/%s.py" % module] = None
    for doc in DOCS:
        files["share/doc/updater/" + doc] = None
    return files


def install(build, prefix):
    return subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], capture_output=True, text=True)


def static_updater(lib):
    """Where the static build installs the updater, which the dynamic build's trial links to."""
    return lib + "/updater/updater"


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    directory = tmp_path_factory.mktemp("prefix")
    if not static_build():
        # What "cmake --install build-static" puts there first.
        standin = directory / static_updater(cache_value("CMAKE_INSTALL_LIBDIR"))
        standin.parent.mkdir(parents=True)
        standin.write_text("")
        standin.chmod(0o755)
    r = install(build_dir(), directory)
    assert r.returncode == 0, r.stderr
    return str(directory)


def installed_files(prefix):
    found = {}
    for top, dirs, names in os.walk(prefix):
        for name in dirs + names:
            path = os.path.join(top, name)
            if os.path.islink(path):
                found[os.path.relpath(path, prefix)] = os.readlink(path)
            elif not os.path.isdir(path):
                found[os.path.relpath(path, prefix)] = None
    return found


def test_an_empty_prefix_gets_exactly_the_expected_files(prefix):
    assert installed_files(prefix) == expected_files(cache_value("CMAKE_INSTALL_LIBDIR"))


def test_the_programs_are_executable_and_the_rest_is_not(prefix):
    programs = re.compile(r"(^bin/|/updater$|/unit/|/tools/(updater-trial|make-sample-patch)$|/standin/|/cksum$)")
    for path, target in installed_files(prefix).items():
        if target is None:
            executable = os.stat(os.path.join(prefix, path)).st_mode & 0o111 == 0o111
            assert executable == bool(programs.search(path)), path


def dangling_links(prefix):
    return [path for path, target in installed_files(prefix).items()
            if target is not None and not os.path.exists(os.path.join(prefix, path))]


def test_the_trial_is_refused_where_the_static_updater_is_not_installed(tmp_path):
    if static_build():
        pytest.skip("the dynamic build's trial links to the static updater")
    r = install(build_dir(), tmp_path)
    assert r.returncode != 0
    assert "%s is not installed" % static_updater(cache_value("CMAKE_INSTALL_LIBDIR")) in r.stderr, r.stderr
    assert dangling_links(str(tmp_path)) == []


def test_a_tree_that_was_not_built_is_refused(tmp_path):
    build = str(tmp_path / "build")
    r = subprocess.run(["cmake", "-S", REPO, "-B", build, "-DUPDATER_TESTS=OFF"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    r = install(build, tmp_path / "prefix")
    assert r.returncode != 0
    assert "mkpatch was not built" in r.stderr, r.stderr
    assert dangling_links(str(tmp_path / "prefix")) == []


def project_version():
    with open(build_path("project-version")) as f:
        return f.read().strip()


def test_the_debian_packages_carry_the_project_version():
    with open(os.path.join(REPO, "debian", "changelog")) as f:
        first = f.readline()
    assert re.match(r"updater \(([^)]+)\)", first).group(1) == project_version()


@pytest.mark.parametrize("command", ["mkpatch", "updater-trial", "make-sample-patch"])
def test_the_installed_commands_print_the_project_version(prefix, command):
    if static_build():
        pytest.skip("the static build installs no command on the PATH")
    env = {k: v for k, v in os.environ.items() if k != "UPDATER_BUILD_DIR"}
    r = subprocess.run([os.path.join(prefix, "bin", command), "--version"], capture_output=True, text=True, env=env,
                       cwd="/")
    assert (r.returncode, r.stdout) == (0, "%s %s\n" % (command, project_version())), r.stderr


def test_the_service_unit_starts_the_installed_program(prefix):
    if not static_build():
        pytest.skip("the service is installed by the static build")
    with open(os.path.join(prefix, "lib/systemd/system/updater-patch@.service")) as f:
        exec_start = re.search(r"^ExecStart=(\S+) /%I \$PATCH_SOURCE$", f.read(), re.M).group(1)
    libdir = cache_value("CMAKE_INSTALL_LIBDIR")
    assert exec_start == os.path.join(cache_value("CMAKE_INSTALL_PREFIX"), libdir, "updater/unit/apply-patch")
