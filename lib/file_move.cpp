// mv -f in the process: a rename on the same file system, the program only across file systems.
#include <cerrno>
#include <cstdio>

#include "wlib/fs.h"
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
