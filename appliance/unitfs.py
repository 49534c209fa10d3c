"""File access into the unit from the test process. Every path is resolved with the unit's root as
the root (sysapi.openat2), so a symbolic link in the unit, even an absolute one, never leads to a
file of the machine. Paths are the unit's own absolute paths ("/etc.defaults/VERSION")."""

import errno
import os
import posixpath
import stat

from .sysapi import openat2


class UnitFS:
    def __init__(self, host_path):
        """host_path: the unit root as the test process reaches it (/proc/PID/root/...)."""
        self.rootfd = os.open(host_path, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)

    def close(self):
        if self.rootfd >= 0:
            os.close(self.rootfd)
            self.rootfd = -1

    # -- lookups ----------------------------------------------------------------------------
    def open(self, path, flags=os.O_RDONLY, mode=0):
        return openat2(self.rootfd, path, flags, mode)

    def _split(self, path):
        path = posixpath.normpath("/" + path)
        parent, name = posixpath.split(path)
        if not name or name in (".", ".."):
            raise ValueError("not a file path: %r" % path)
        return parent, name

    def _parent(self, path, create=False):
        """(descriptor of the parent directory, last component) of path."""
        parent, name = self._split(path)
        if create:
            self.makedirs(parent)
        return self.open(parent, os.O_PATH | os.O_DIRECTORY), name

    # -- reading ----------------------------------------------------------------------------
    def read(self, path):
        """The bytes of a file; FileNotFoundError when it is missing."""
        fd = self.open(path)
        try:
            chunks = []
            while True:
                chunk = os.read(fd, 1 << 20)
                if not chunk:
                    return b"".join(chunks)
                chunks.append(chunk)
        finally:
            os.close(fd)

    def exists(self, path):
        """True when path exists (links followed inside the unit)."""
        try:
            os.close(self.open(path, os.O_PATH))
            return True
        except FileNotFoundError:
            return False

    def lstat(self, path):
        """os.stat_result of path itself (a link is not followed); FileNotFoundError."""
        pfd, name = self._parent(path)
        try:
            return os.stat(name, dir_fd=pfd, follow_symlinks=False)
        finally:
            os.close(pfd)

    def listdir(self, path):
        fd = self.open(path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            return sorted(os.listdir(fd))
        finally:
            os.close(fd)

    def files(self, path):
        """{relative path: bytes} of every regular file below the directory path. Symbolic links
        and special files are left out; the walk never follows a link."""
        result = {}
        fd = self.open(path, os.O_RDONLY | os.O_DIRECTORY)
        self._walk(fd, "", result)
        return result

    def _walk(self, dirfd, prefix, result):
        try:
            for name in sorted(os.listdir(dirfd)):
                st = os.stat(name, dir_fd=dirfd, follow_symlinks=False)
                rel = prefix + name
                if stat.S_ISDIR(st.st_mode):
                    sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW,
                                  dir_fd=dirfd)
                    self._walk(sub, rel + "/", result)
                elif stat.S_ISREG(st.st_mode):
                    fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW, dir_fd=dirfd)
                    with os.fdopen(fd, "rb") as f:
                        result[rel] = f.read()
        finally:
            os.close(dirfd)

    def statvfs(self, path):
        fd = self.open(path, os.O_RDONLY)
        try:
            return os.fstatvfs(fd)
        finally:
            os.close(fd)

    # -- writing ----------------------------------------------------------------------------
    def makedirs(self, path, mode=0o755):
        path = posixpath.normpath("/" + path)
        current = "/"
        for name in [p for p in path.split("/") if p]:
            nxt = posixpath.join(current, name)
            try:
                os.close(self.open(nxt, os.O_PATH | os.O_DIRECTORY))
            except FileNotFoundError:
                pfd = self.open(current, os.O_PATH | os.O_DIRECTORY)
                try:
                    os.mkdir(name, mode, dir_fd=pfd)
                except FileExistsError:
                    pass
                finally:
                    os.close(pfd)
            current = nxt

    def _unlink_entry(self, pfd, name):
        try:
            os.unlink(name, dir_fd=pfd)
        except FileNotFoundError:
            pass

    def write(self, path, data, mode=0o644):
        """Writes a new file at path (a file or link already there is replaced, never written
        through). data: bytes or str."""
        if isinstance(data, str):
            data = data.encode()
        pfd, name = self._parent(path, create=True)
        try:
            self._unlink_entry(pfd, name)
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                         mode, dir_fd=pfd)
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
                os.fchmod(fd, mode)
            finally:
                os.close(fd)
        finally:
            os.close(pfd)

    def symlink(self, target, path):
        pfd, name = self._parent(path, create=True)
        try:
            self._unlink_entry(pfd, name)
            os.symlink(target, name, dir_fd=pfd)
        finally:
            os.close(pfd)

    def mkfifo(self, path, mode=0o600):
        pfd, name = self._parent(path, create=True)
        try:
            self._unlink_entry(pfd, name)
            os.mkfifo(name, mode, dir_fd=pfd)
        finally:
            os.close(pfd)

    def remove(self, path):
        """Removes a file, link or whole directory tree; a missing path is no error."""
        try:
            pfd, name = self._parent(path)
        except FileNotFoundError:
            return
        try:
            self._remove_at(pfd, name)
        finally:
            os.close(pfd)

    def _remove_at(self, pfd, name):
        try:
            os.unlink(name, dir_fd=pfd)
            return
        except FileNotFoundError:
            return
        except OSError as exc:
            if exc.errno not in (errno.EISDIR, errno.EPERM):
                raise
        fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=pfd)
        try:
            for entry in os.listdir(fd):
                self._remove_at(fd, entry)
        finally:
            os.close(fd)
        os.rmdir(name, dir_fd=pfd)
