"""The updater a patch carries runs on the unit's old system: linked statically, it needs nothing from
the system it finds, not even a C library."""

import os
import shutil
import subprocess
import tempfile

import pytest

from appliance import updater_binary, updater_is_static

pytestmark = pytest.mark.skipif(not updater_is_static(), reason="the updater of this build is linked dynamically "
                                "(scripts/test --static tests the static one)")


def test_ldd_finds_no_shared_library():
    r = subprocess.run(["ldd", updater_binary()], capture_output=True, text=True)
    assert "not a dynamic executable" in r.stdout + r.stderr


def test_it_runs_in_an_empty_root():
    with tempfile.TemporaryDirectory() as root:
        shutil.copy(updater_binary(), os.path.join(root, "updater"))
        r = subprocess.run(["chroot", root, "/updater", "-h"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[1] == "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]"
