/*
 * Splits a volume path into a kind and a number by the first table prefix that matches; 1 when
 * recognised, 0 when not, -1 for a null argument.
 */
#include <cstdint>
#include <cstring>

#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "volume_path_parse";

struct VolumePrefix {
  const char* text;
  int32_t kind;
  bool digits_only;  // the rest up to the next "/" must be digits
};
// "/volume" comes last: it is a prefix of all the others.
constexpr VolumePrefix kPrefixes[] = {
    {"/volumeX", WLIB_VOLUME_EXPANSION, true}, {"/volumeUSB", WLIB_VOLUME_USB, false},
    {"/volumeSATA", WLIB_VOLUME_SATA, false},  {"/volumeGluster", WLIB_VOLUME_GLUSTER, false},
    {"/volume", WLIB_VOLUME_INTERNAL, true},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int32_t LeadingNumber(const char* p) {
  int64_t n = 0;
  for (; IsDigit(*p); ++p) {
    n = n * 10 + (*p - '0');
    // Stopping at the limit on each digit also keeps n far from overflowing, however long the run
    // of digits.
    if (n > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(n);
}
}  // namespace

int WLIBCVolumePathParse(const char* path, WLIB_VOLUME_ID* id) {
  if (!path || !id) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  for (const VolumePrefix& prefix : kPrefixes) {
    size_t len = strlen(prefix.text);
    if (strncmp(path, prefix.text, len) != 0) continue;
    const char* rest = path + len;
    if (prefix.digits_only) {
      const char* p = rest;
      while (IsDigit(*p)) ++p;
      // "/volume1/a" passes and "/volume1a" does not. No later row could accept the path either,
      // so the search ends.
      if (*p != '\0' && *p != '/') break;
    }
    // "/volumeUSB2/x" gives 2; a bare "/volume" has no digits and gives 0.
    id->number = LeadingNumber(rest);
    id->kind = prefix.kind;
    return 1;
  }
  WLOG_DEBUG("NOT supported volume path: %s", path);
  return 0;
}
