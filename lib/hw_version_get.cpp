/*
 * Reads a version text through WLIBCProcFgets into the caller's buffer and shortens it at a
 * marker.
 */
#include <cstdio>
#include <cstring>

#include "wlib/boot.h"
#include "wlib/proc.h"
#include "wlib_internal.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "hw_version_get";
}  // namespace

int WLIBHWVersionGetFrom(const char* path, char* buf, int size) {
  if (!buf || !path || size <= 0) return -1;
  wlib::File file(fopen(path, "re"));
  if (!file.f) return -1;
  memset(buf, 0, static_cast<size_t>(size));
  if (!WLIBCProcFgets(buf, size, file.f)) return -1;
  // strstr finds the first match, so 1.0-j2-j3 becomes 1.0; text without -j stays whole.
  if (char* cut = strstr(buf, "-j")) *cut = '\0';
  return 0;
}

int WLIBHWVersionGet(char* buf, int size) { return WLIBHWVersionGetFrom(PLIM_HW_VERSION_PATH, buf, size); }
