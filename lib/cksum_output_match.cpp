/*
 * Checks that the first line of a scratch file starts with an expected checksum and size, in that
 * order. Both fields are compared as text, not as numbers, and whatever follows them on the line
 * is ignored. The result is 0 only when both agree.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "wlib/checksum.h"
#include "wlib_internal.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "cksum_output_match";
}

namespace {
using wlib::File;
}  // namespace

int WLIBCCksumOutputMatchAt(const char* scratch, const char* checksum, const char* size) {
  if (!scratch || !checksum || !size) return WLIB_ERR_FORMAT;
  // The scratch file lives in a shared directory: never read it through a planted link.
  File in(wlib::StreamFromFd(open(scratch, O_RDONLY | O_NOFOLLOW | O_CLOEXEC), "r"));
  if (!in.f) return WLIB_ERR_OPEN;
  char line[WLIB_CKSUM_LINE_MAX + 1];
  // An empty file, a blank first line or a leading NUL gives the same result as a mismatch;
  // WLIB_ERR_OPEN is kept for a stream that could not be opened.
  if (!fgets(line, sizeof line, in.f) || line[0] == '\0' || line[0] == '\n') return WLIB_ERR_FORMAT;

  const char* p = line;
  char got_sum[WLIB_CKSUM_NUM_MAX + 1];
  char got_size[WLIB_CKSUM_NUM_MAX + 1];
  if (!WLIBCChecksumFieldNext(&p, got_sum, WLIB_CKSUM_NUM_MAX) || strcmp(got_sum, checksum) != 0) {
    return WLIB_ERR_FORMAT;
  }
  if (!WLIBCChecksumFieldNext(&p, got_size, WLIB_CKSUM_NUM_MAX) || strcmp(got_size, size) != 0) {
    return WLIB_ERR_FORMAT;
  }
  return 0;
}

int WLIBCCksumOutputMatch(const char* checksum, const char* size) {
  return WLIBCCksumOutputMatchAt(WLIB_CKSUM_SCRATCH, checksum, size);
}
