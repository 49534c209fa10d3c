// mv -f in the process: a rename on the same file system, a copy and a removal across file systems.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "wlib/fs.h"
#include "wlib/owners.h"
#include "wlib/proc.h"
#include "wlib_internal.h"

int WLIBCFileMove(const char* from, const char* to) {
  if (!from || !to) {
    errno = EINVAL;
    return 1;
  }
  if (rename(from, wlib_internal::PathInto(from, to).c_str()) == 0) return 0;
  if (errno != EXDEV) return 1;
  // Copying a tree across file systems and removing the original is mv's own job.
  return WLIBCProcExecl("/bin/mv", WLIB_FORK_COPY_FLAGS, "-f", from, to, nullptr) == 0 ? 0 : 1;
}

int WLIBCFileMoveAt(int from_dirfd, const char* from, int to_dirfd, const char* to) {
  if (!from || !to) {
    errno = EINVAL;
    return 1;
  }
  if (renameat(from_dirfd, from, to_dirfd, to) == 0) return fsync(to_dirfd) == 0 ? 0 : 1;
  if (errno != EXDEV) return 1;
  wlib::Fd in(openat(from_dirfd, from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0 || WLIBCFileCopyWhole(in.fd, to_dirfd, to) != 0) return 1;
  // The copy is whole and flushed: only now does the original go.
  return WLIBCFileRemoveAt(from_dirfd, from, 1);
}
