// rm -rf below a directory descriptor: each level is opened below the one above it, never through a
// symbolic link, so that a folder swapped for a link while it is removed leads nowhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wlib/fs.h"
#include "wlib/owners.h"

namespace {

constexpr int kMaxDepth = 64;

bool RemoveBelow(int parent, const char* name, int depth) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  if (depth >= kMaxDepth) {
    errno = ELOOP;
    return false;
  }
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool all = true;
  int first_error = 0;
  {
    wlib::Dir dir(fdopendir(fd));
    if (!dir.dir) {
      close(fd);
      return false;
    }
    while (struct dirent* entry = readdir(dir.dir)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      if (!RemoveBelow(dirfd(dir.dir), entry->d_name, depth + 1) && all) {
        all = false;
        first_error = errno;
      }
    }
  }
  if (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
  if (!all) errno = first_error;
  return false;
}

}  // namespace

int WLIBCFileRemoveAt(int dirfd, const char* name) {
  if (!name || !*name || strchr(name, '/')) {
    errno = EINVAL;
    return 1;
  }
  return RemoveBelow(dirfd, name, 0) ? 0 : 1;
}
