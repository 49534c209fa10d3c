"""A fresh clone builds with the ordinary CMake commands, whatever the build type, and without a warning:
"cmake -S . -B DIR [-DCMAKE_BUILD_TYPE=...]" and "cmake --build DIR", with none of the project's scripts. Each
build type optimises differently, and so warns differently."""

import os
import shutil
import subprocess

import pytest

from appliance.unit import REPO

# The program, the patch tool and the unit tests: what a newcomer builds first.
MAIN_TARGETS = ("updater", "mkpatch", "unit_tests")

pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(shutil.which("cmake") is None or shutil.which("g++") is None,
                       reason="cmake and g++ are needed to build"),
]


@pytest.mark.parametrize("build_type", [None, "Debug", "Release", "RelWithDebInfo"])
def test_an_ordinary_cmake_build_succeeds_without_warnings(tmp_path, build_type):
    build = str(tmp_path / "build")
    configure = ["cmake", "-S", REPO, "-B", build]
    if build_type:
        configure.append("-DCMAKE_BUILD_TYPE=" + build_type)
    r = subprocess.run(configure, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count() or 1), "--target", *MAIN_TARGETS],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert r.returncode == 0, r.stdout[-6000:]
    warnings = [line for line in r.stdout.splitlines() if "warning:" in line]
    assert warnings == [], "\n".join(warnings)
