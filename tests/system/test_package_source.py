"""The packages are built from the files git tracks alone: a scratch folder, a build tree or a stray file in
the checkout never reaches the source the package is made of, and outside the top of a checkout the copy is
refused."""

import os
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))

pytestmark = pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")


def copy_tracked_tree(src, dest):
    script = 'source scripts/common.sh; copy_tracked_tree "$1" "$2"'
    return subprocess.run(["bash", "-c", script, "package", str(src), str(dest)], cwd=ROOT, capture_output=True,
                          text=True)


def files_below(top):
    return sorted(os.path.relpath(os.path.join(d, n), top) for d, _, names in os.walk(top) for n in names)


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def test_only_tracked_files_are_copied_as_they_are_in_the_working_tree(tmp_path):
    src = tmp_path / "src"
    write(src / "CMakeLists.txt", "old\n")
    write(src / "debian" / "rules", "rules\n")
    write(src / ".gitignore", "/build*/\n")
    subprocess.run(["git", "init", "-q", str(src)], check=True)
    subprocess.run(["git", "-C", str(src), "add", "."], check=True)
    write(src / "CMakeLists.txt", "edited\n")
    write(src / "notes" / "scratch.txt", "untracked folder\n")
    write(src / "stray.cpp", "untracked file\n")
    write(src / "build-old" / "bin" / "updater", "ignored build tree\n")
    r = copy_tracked_tree(src, tmp_path / "out")
    assert r.returncode == 0, r.stderr
    assert files_below(tmp_path / "out") == [".gitignore", "CMakeLists.txt", "debian/rules"]
    assert (tmp_path / "out" / "CMakeLists.txt").read_text() == "edited\n"


@pytest.mark.parametrize("where", ["plain folder", "folder inside a checkout"])
def test_a_tree_that_is_not_the_top_of_a_checkout_is_refused(tmp_path, where):
    src = tmp_path / "src"
    write(src / "CMakeLists.txt", "x\n")
    if where == "folder inside a checkout":
        subprocess.run(["git", "init", "-q", str(tmp_path)], check=True)
    r = copy_tracked_tree(src, tmp_path / "out")
    assert r.returncode != 0
    assert "is not the top of a git checkout" in r.stderr, r.stderr
    assert not (tmp_path / "out").exists()
