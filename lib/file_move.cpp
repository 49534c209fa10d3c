// mv -f in the process: a rename on the same file system, the program only across file systems.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "wlib/fs.h"
#include "wlib/proc.h"

int WLIBCFileMove(const char* from, const char* to) {
  if (!from || !to) {
    errno = EINVAL;
    return 1;
  }
  std::string target = to;
  struct stat st;
  if (stat(to, &st) == 0 && S_ISDIR(st.st_mode)) {
    const char* slash = strrchr(from, '/');
    target += std::string("/") + (slash ? slash + 1 : from);
  }
  if (rename(from, target.c_str()) == 0) return 0;
  if (errno != EXDEV) return 1;
  // Copying a tree across file systems and removing the original is mv's own job.
  return WLIBCProcExecl("/bin/mv", WLIB_FORK_COPY_FLAGS, "-f", from, to, nullptr) == 0 ? 0 : 1;
}
