/*
 * Returns 1 when path leads, through symbolic links if need be, to a regular file.
 */
#include <sys/stat.h>

#include "wlib/keyvalue.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "file_is_regular";
}

int WLIBCFileIsRegular(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? 1 : 0;
}
