#include <sys/vfs.h>
#include <syslog.h>

#include "wlib/fs.h"

namespace {
constexpr const char kWlibModule[] = "fs_get_avail_size";
}  // namespace

uint64_t WLIBCFSGetAvailSize(const char* path) {
  if (!path) {
    syslog(LOG_ERR, "%s(%d)bad parameter", kWlibModule, __LINE__);
    return 0;
  }
  struct statfs st;
  if (statfs(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
}
