// cp -f (and cp -af) in the process: the copies of the update need no program start. Also the one
// replacement of a whole file that every writer uses: written beside it, flushed, renamed over it, the
// directory flushed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "wlib/fs.h"
#include "wlib/owners.h"
#include "wlib_internal.h"

namespace {

constexpr size_t kCopyChunk = size_t{128} * 1024;
constexpr size_t kSendChunk = size_t{1024} * 1024;

// An existing target is written over in place (its mode stays); one that cannot be opened for
// writing is removed and made anew, as cp -f does. Never through a dangling link.
int OpenTarget(const std::string& target, mode_t mode) {
  int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno != ENOENT && unlink(target.c_str()) != 0) return -1;
  return open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}

bool CopyThroughBuffer(int in, int out) {
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[kCopyChunk]);
  if (!chunk) {
    errno = ENOMEM;
    return false;
  }
  for (;;) {
    ssize_t n = read(in, chunk.get(), kCopyChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!wlib::WriteAll(out, chunk.get(), static_cast<size_t>(n))) return false;
  }
}

// The kernel copies from the page cache to the target without a pass through the process. A source
// it cannot send from (a pipe, a device) goes through a buffer instead.
bool CopyData(int in, int out) {
  for (bool first = true;; first = false) {
    ssize_t n = sendfile(out, in, nullptr, kSendChunk);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (first && (errno == EINVAL || errno == ENOSYS)) return CopyThroughBuffer(in, out);
    return false;
  }
}

// cp -a's owner, mode and times; the owner first, as a change of owner clears set-id bits.
bool Preserve(int out, const struct stat& st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return fchown(out, st.st_uid, st.st_gid) == 0 && fchmod(out, st.st_mode & 07777) == 0 && futimens(out, times) == 0;
}

}  // namespace

int WLIBCFileCopyData(int in, int out) { return CopyData(in, out) ? 0 : 1; }

bool WLIBCFileWriteFromFd(int out, void* context) { return CopyData(*static_cast<int*>(context), out); }

bool WLIBCFileWriteText(int out, void* context) {
  const char* text = static_cast<const char*>(context);
  return wlib::WriteAll(out, text, strlen(text));
}

namespace {
std::string ReplaceTempName(const char* name) { return std::string(".") + name + ".new"; }

bool SyncDirectory(int dirfd) {
  wlib::Fd dir(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.fd >= 0 && fsync(dir.fd) == 0;
}
}  // namespace

void WLIBCFileReplaceDiscardAt(int dirfd, const char* name) {
  if (name) unlinkat(dirfd, ReplaceTempName(name).c_str(), 0);
}

int WLIBCFilePreparedName(const char* name, char* buf, size_t size) {
  if (!name || !*name || !buf) return -1;
  int n = snprintf(buf, size, "%s", ReplaceTempName(name).c_str());
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

namespace {
// The temporary beside name, written, owned and flushed, its name in *temp. On failure it is gone
// again and errno says why.
WLIB_FILE_REPLACE_RESULT Prepare(int dirfd, const char* name, const WLIB_FILE_REPLACE& how, WLIB_FILE_WRITER write,
                                 void* context, std::string* temp) {
  if (!name || !*name || !write) {
    errno = EINVAL;
    return WLIB_REPLACE_CREATE;
  }
  wlib::Fd out;
  if (how.fresh_name) {
    char fresh[256];
    out.Reset(WLIBCFileTempAt(dirfd, name, how.mode, fresh, sizeof fresh));
    *temp = fresh;
  } else {
    *temp = ReplaceTempName(name);
    if (unlinkat(dirfd, temp->c_str(), 0) != 0 && errno != ENOENT) return WLIB_REPLACE_CREATE;
    out.Reset(openat(dirfd, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode));
  }
  if (out.fd < 0) return WLIB_REPLACE_CREATE;
  auto fail = [&](WLIB_FILE_REPLACE_RESULT result) {
    int error = errno;
    out.Reset();
    unlinkat(dirfd, temp->c_str(), 0);
    errno = error;
    return result;
  };
  // The owner first: a change of owner clears set-id bits.
  if ((how.uid != static_cast<uid_t>(-1) || how.gid != static_cast<gid_t>(-1)) &&
      fchown(out.fd, how.uid, how.gid) != 0) {
    return fail(WLIB_REPLACE_WRITE);
  }
  fchmod(out.fd, how.mode);  // exact, whatever the umask; a file system without modes keeps its own
  // The name reaches the disk while the file is empty: a file system without a journal that is cut
  // later never holds the data without a name for it, which its check would not mend by itself.
  if (!SyncDirectory(dirfd) && !how.dir_flush_optional) return fail(WLIB_REPLACE_DIR_FLUSH);
  if (!write(out.fd, context) || fsync(out.fd) != 0) return fail(WLIB_REPLACE_WRITE);
  if (out.Close() != 0) return fail(WLIB_REPLACE_WRITE);
  return WLIB_REPLACE_DONE;
}

}  // namespace

int WLIBCFilePrepareAt(int dirfd, const char* name, mode_t mode, WLIB_FILE_WRITER write, void* context) {
  std::string temp;
  return Prepare(dirfd, name, WLIBCFileReplaceHow(mode), write, context, &temp) == WLIB_REPLACE_DONE ? 0 : 1;
}

int WLIBCFileCommitAt(int dirfd, const char* name) {
  if (!name || !*name) {
    errno = EINVAL;
    return 1;
  }
  return renameat(dirfd, ReplaceTempName(name).c_str(), dirfd, name) == 0 ? 0 : 1;
}

int WLIBCFileSyncDirAt(int dirfd) { return SyncDirectory(dirfd) ? 0 : 1; }

WLIB_FILE_REPLACE_RESULT WLIBCFileReplaceWith(int dirfd, const char* name, const WLIB_FILE_REPLACE* how,
                                              WLIB_FILE_WRITER write, void* context) {
  if (!how) {
    errno = EINVAL;
    return WLIB_REPLACE_CREATE;
  }
  std::string temp;
  WLIB_FILE_REPLACE_RESULT prepared = Prepare(dirfd, name, *how, write, context, &temp);
  if (prepared != WLIB_REPLACE_DONE) return prepared;
  if (renameat(dirfd, temp.c_str(), dirfd, name) != 0 &&
      !(how->replace_empty_dir && errno == EISDIR && unlinkat(dirfd, name, AT_REMOVEDIR) == 0 &&
        renameat(dirfd, temp.c_str(), dirfd, name) == 0)) {
    int error = errno;
    unlinkat(dirfd, temp.c_str(), 0);
    errno = error;
    return WLIB_REPLACE_RENAME;
  }
  if (!SyncDirectory(dirfd) && !how->dir_flush_optional) return WLIB_REPLACE_DIR_FLUSH;
  return WLIB_REPLACE_DONE;
}

WLIB_FILE_REPLACE_RESULT WLIBCFileReplacePath(const char* path, const WLIB_FILE_REPLACE* how, WLIB_FILE_WRITER write,
                                              void* context) {
  if (!path) {
    errno = EINVAL;
    return WLIB_REPLACE_CREATE;
  }
  const char* slash = strrchr(path, '/');
  std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
  wlib::Fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.fd < 0) return WLIB_REPLACE_CREATE;
  return WLIBCFileReplaceWith(dirfd.fd, slash ? slash + 1 : path, how, write, context);
}

int WLIBCFileReplaceAt(int dirfd, const char* name, mode_t mode, WLIB_FILE_WRITER write, void* context) {
  WLIB_FILE_REPLACE how = WLIBCFileReplaceHow(mode);
  return WLIBCFileReplaceWith(dirfd, name, &how, write, context) == WLIB_REPLACE_DONE ? 0 : 1;
}

int WLIBCFileCopy(const char* from, const char* to, int preserve) {
  if (!from || !to) {
    errno = EINVAL;
    return 1;
  }
  wlib::Fd in(open(from, O_RDONLY | O_CLOEXEC | (preserve ? O_NOFOLLOW : 0)));
  struct stat source;
  if (in.fd < 0 || fstat(in.fd, &source) != 0) return 1;
  if (S_ISDIR(source.st_mode)) {
    errno = EISDIR;
    return 1;
  }
  std::string target = wlib_internal::PathInto(from, to);
  struct stat existing;
  if (stat(target.c_str(), &existing) == 0 && existing.st_dev == source.st_dev && existing.st_ino == source.st_ino) {
    errno = EINVAL;  // the same file: truncating the target would empty the source
    return 1;
  }
  wlib::Fd out(OpenTarget(target, source.st_mode & 0777));
  if (out.fd < 0 || !CopyData(in.fd, out.fd) || (preserve && !Preserve(out.fd, source))) return 1;
  return out.Close() == 0 ? 0 : 1;
}

namespace {

// The copy's name while it is made: hidden, beside the name it will get, never one that exists.
bool TempName(const char* name, char* tmp, size_t size) {
  unsigned char random[4];
  if (getentropy(random, sizeof random) != 0) return false;
  int n = snprintf(tmp, size, ".%s.%02x%02x%02x%02x", name, random[0], random[1], random[2], random[3]);
  return n > 0 && static_cast<size_t>(n) < size;
}

bool CopyTree(int in, int out);

// One regular file, flushed, its size checked against the source's.
bool CopyFileWhole(int in, const struct stat& source, int out) {
  if (lseek(in, 0, SEEK_SET) != 0 || !CopyData(in, out)) return false;
  struct stat copied;
  if (fsync(out) != 0 || fstat(out, &copied) != 0) return false;
  if (copied.st_size != source.st_size) {
    errno = EIO;  // the source changed under the copy
    return false;
  }
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  return fchmod(out, source.st_mode & 07777) == 0 && futimens(out, times) == 0;
}

// One entry of a directory being copied into the new directory out.
bool CopyEntry(int in_dir, const char* name, int out_dir) {
  struct stat st;
  if (fstatat(in_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlinkat(in_dir, name, target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return symlinkat(target, out_dir, name) == 0;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  wlib::Fd in(openat(in_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat source;
  if (in.fd < 0 || fstat(in.fd, &source) != 0) return false;
  if (S_ISDIR(source.st_mode)) {
    if (mkdirat(out_dir, name, 0700) != 0) return false;
    wlib::Fd out(openat(out_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return out.fd >= 0 && CopyTree(in.fd, out.fd);
  }
  if (!S_ISREG(source.st_mode)) {
    errno = EINVAL;
    return false;
  }
  wlib::Fd out(openat(out_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return out.fd >= 0 && CopyFileWhole(in.fd, source, out.fd) && out.Close() == 0;
}

// Every entry of the directory in into the new directory out, flushed, then out given in's mode.
bool CopyTree(int in, int out) {
  struct stat source;
  if (fstat(in, &source) != 0) return false;
  wlib::Dir dir(fdopendir(dup(in)));
  if (!dir.dir) return false;
  while (struct dirent* entry = readdir(dir.dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (!CopyEntry(dirfd(dir.dir), entry->d_name, out)) return false;
  }
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  return fsync(out) == 0 && fchmod(out, source.st_mode & 07777) == 0 && futimens(out, times) == 0;
}

// The copy of in under the fresh name tmp below to_dir.
bool CopyToTemp(int in, const struct stat& source, int to_dir, const char* tmp) {
  if (S_ISDIR(source.st_mode)) {
    if (mkdirat(to_dir, tmp, 0700) != 0) return false;
    wlib::Fd out(openat(to_dir, tmp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return out.fd >= 0 && CopyTree(in, out.fd);
  }
  wlib::Fd out(openat(to_dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  return out.fd >= 0 && CopyFileWhole(in, source, out.fd) && out.Close() == 0;
}

}  // namespace

int WLIBCFileTempAt(int dirfd, const char* name, mode_t mode, char* tmp, size_t size) {
  if (!name || !tmp) {
    errno = EINVAL;
    return -1;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!TempName(name, tmp, size)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = openat(dirfd, tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

int WLIBCFileCopyWhole(int in, int to_dirfd, const char* name) {
  struct stat source;
  if (!name || fstat(in, &source) != 0) return 1;
  if (!S_ISREG(source.st_mode) && !S_ISDIR(source.st_mode)) {
    errno = EINVAL;
    return 1;
  }
  char tmp[256];
  if (!TempName(name, tmp, sizeof tmp)) {
    errno = ENAMETOOLONG;
    return 1;
  }
  if (!CopyToTemp(in, source, to_dirfd, tmp) || renameat(to_dirfd, tmp, to_dirfd, name) != 0 || fsync(to_dirfd) != 0) {
    int err = errno;
    WLIBCFileRemoveAt(to_dirfd, tmp, 1);
    errno = err;
    return 1;
  }
  return 0;
}
