"""The scripts' package install waits for another package manager's lock instead of failing at once."""

import os
import subprocess
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))


def wait_for_lock(lock, wait):
    script = 'source scripts/common.sh; PACKAGE_LOCKS=("$1"); PACKAGE_LOCK_WAIT=%d; wait_for_package_lock; echo free' % wait
    return subprocess.Popen(["bash", "-c", script, "demo", lock], cwd=ROOT, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("hold, wait, status, said", [
    (3, 60, 0, "free"),  # the other package manager finishes: the install goes on
    (30, 4, 1, "still held after 4 s"),  # it does not: a plain message instead of apt's error
])
def test_waits_for_held_package_lock(tmp_path, hold, wait, status, said):
    lock = tmp_path / "lock-frontend"
    lock.write_text("")
    holder = subprocess.Popen(["sleep", str(hold)], stdin=open(lock))
    try:
        time.sleep(0.2)
        proc = wait_for_lock(str(lock), wait)
        out, err = proc.communicate(timeout=120)
    finally:
        holder.kill()
        holder.wait()
    assert proc.returncode == status, err
    assert "waiting for another package manager" in out
    assert said in out + err
