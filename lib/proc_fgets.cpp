/*
 * Reads a line with fgets, making up to three attempts when a signal interrupts, and leaves the
 * caller's errno unchanged.
 */
#include <cerrno>
#include <cstdio>

#include "wlib/error.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "proc_fgets";
}

char* WLIBCProcFgets(char* buf, int size, FILE* stream) {
  int saved_errno = errno;
  if (!buf || !stream || size <= 0) {
    WLIB_ERROR(WLIB_ERR_BAD_PARAM);
    errno = saved_errno;
    return nullptr;
  }
  char* result = nullptr;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // End of file need not set errno, so a stale EINTR would cause needless retries.
    errno = 0;
    result = fgets(buf, size, stream);
    if (result || errno != EINTR) break;
  }
  errno = saved_errno;
  return result;
}
