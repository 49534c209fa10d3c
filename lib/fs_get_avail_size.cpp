/*
 * Returns the bytes that unprivileged users can still use on path's file system; 0 may also mean
 * failure.
 */
#include <sys/vfs.h>

#include "wlib/fs.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "fs_get_avail_size";
}  // namespace

uint64_t WLIBCFSGetAvailSize(const char* path) {
  if (!path) {
    WLOG_OP_ERR(kWlibModule, "bad parameter");
    return 0;
  }
  struct statfs st;
  if (statfs(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
}
