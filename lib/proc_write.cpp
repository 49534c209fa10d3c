/*
 * Writes a buffer to a descriptor, trying up to three times when a signal interrupts. The caller's
 * errno is put back, so a failed write shows only as -1.
 */
#include <unistd.h>

#include <cerrno>

#include "wlib/error.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "proc_write";
}

ssize_t WLIBCProcWrite(int fd, const void* buf, size_t count) {
  int saved_errno = errno;
  if (!buf || count == 0 || fd < 0) {
    WLIB_ERROR(WLIB_ERR_BAD_PARAM);
    errno = saved_errno;
    return -1;
  }
  ssize_t result = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    errno = 0;
    result = write(fd, buf, count);
    if (result >= 0 || errno != EINTR) break;
  }
  errno = saved_errno;
  return result;
}
