/*
 * Makes a path ready for the caller's own file: an absent name or a singly linked regular file of
 * the effective user is accepted, a directory is refused, and anything else is unlinked.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "wlib/fs.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "file_claim";
}

int WLIBCFileClaim(const char* path) {
  if (!path) return -1;
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) return 0;
  // ENOENT from unlink means the name has gone since the lstat, which is the wanted outcome.
  if (S_ISDIR(st.st_mode) || (unlink(path) != 0 && errno != ENOENT)) {
    WLOG_ERR("cannot remove %s, which is not a file of ours [%m]", path);
    return -1;
  }
  WLOG_ERR("removed %s: it was not a file of ours", path);
  return 0;
}
