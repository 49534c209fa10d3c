// rm -f and rm -rf in the process. A symbolic link is removed, never followed; a tree is walked below
// descriptors, so a name swapped for a link meanwhile cannot lead the removal elsewhere. As for rm, a
// path below a file (ENOTDIR) names nothing and counts as absent.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wlib/fs.h"
#include "wlib/owners.h"

namespace {

bool Absent(int error) { return error == ENOENT || error == ENOTDIR; }

// Deeper than any tree the update makes: a deeper one is refused rather than exhausting the stack.
constexpr int kMaxDepth = 64;

bool RemoveAt(int dirfd, const char* name, int depth);

// Empties the directory open at fd. false when something in it stays; errno then says why (the first
// failure's).
bool RemoveEntries(int fd, int depth) {
  int listing = dup(fd);
  wlib::Dir dir(listing >= 0 ? fdopendir(listing) : nullptr);
  if (!dir.dir) {
    if (listing >= 0) close(listing);
    return false;
  }
  bool all = true;
  int first_error = 0;
  while (struct dirent* entry = readdir(dir.dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (!RemoveAt(fd, entry->d_name, depth + 1) && all) {
      all = false;
      first_error = errno;
    }
  }
  if (!all) errno = first_error;
  return all;
}

// false when something under name stays; errno then says why (the first failure's).
bool RemoveAt(int dirfd, const char* name, int depth) {
  if (unlinkat(dirfd, name, 0) == 0 || Absent(errno)) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  if (depth >= kMaxDepth) {
    errno = ELOOP;
    return false;
  }
  wlib::Fd sub(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (sub.fd < 0) return Absent(errno);
  bool all = RemoveEntries(sub.fd, depth);
  int error = errno;
  if (unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  if (!all) errno = error;
  return false;
}

}  // namespace

int WLIBCFileRemoveAt(int dirfd, const char* name, int recursive) {
  if (!name || !*name) {
    errno = EINVAL;
    return 1;
  }
  if (recursive) return RemoveAt(dirfd, name, 0) ? 0 : 1;
  return unlinkat(dirfd, name, 0) == 0 || Absent(errno) ? 0 : 1;
}

int WLIBCFileRemove(const char* path, int recursive) { return WLIBCFileRemoveAt(AT_FDCWD, path, recursive); }

int WLIBCFileEmptyHeld(int held_fd) { return RemoveEntries(held_fd, 0) ? 0 : 1; }

int WLIBCFileRemoveHeldAt(int dirfd, const char* name, int held_fd) {
  if (!RemoveEntries(held_fd, 0)) return 1;
  struct stat held;
  struct stat now;
  if (fstat(held_fd, &held) != 0) return 1;
  if (fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
    return 2;
  }
  return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : 1;
}
