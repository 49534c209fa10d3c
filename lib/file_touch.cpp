#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "file_touch";
}  // namespace

int WLIBCFileTouch(const char* path) {
  if (!path) {
    WLOG_ERR("Bad parameters");
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  struct stat st;
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) return 0;
  // Marker names in /tmp are open to everyone: never follow a planted link, never block on a FIFO.
  wlib::Fd file(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (file.fd < 0) {
    WLOG_ERR("file exist: %s, errno=%m", path);
    return -1;
  }
  bool regular = fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode);
  file.Reset();
  if (!regular) {
    WLOG_ERR("file exist: %s, errno=%m", path);
    return -1;
  }
  return 0;
}
