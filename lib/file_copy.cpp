// cp -f (and cp -af) in the process: the copies of the update need no program start. Also the
// replacement of a file as a whole: written beside it, flushed, renamed over it.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

int WLIBCFileReplaceAt(int dirfd, const char* name, mode_t mode, WLIB_FILE_WRITER write, void* context) {
  if (!name || !*name || !write) {
    errno = EINVAL;
    return 1;
  }
  std::string temp = ReplaceTempName(name);
  if (unlinkat(dirfd, temp.c_str(), 0) != 0 && errno != ENOENT) return 1;
  wlib::Fd out(openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.fd < 0) return 1;
  fchmod(out.fd, mode);  // exact, whatever the umask; a file system without modes keeps its own
  bool ok = write(out.fd, context) && fsync(out.fd) == 0;
  ok = out.Close() == 0 && ok;
  ok = ok && renameat(dirfd, temp.c_str(), dirfd, name) == 0;
  if (!ok) {
    int error = errno;
    unlinkat(dirfd, temp.c_str(), 0);
    errno = error;
    return 1;
  }
  return SyncDirectory(dirfd) ? 0 : 1;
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
