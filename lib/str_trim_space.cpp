/*
 * Strips blanks from both ends of a string, then one pair of enclosing double quotes, in place or
 * into dst, and returns the new length.
 */
#include <cstring>

#include "wlib/error.h"
#include "wlib/keyvalue.h"

namespace {
constexpr const char kWlibModule[] = "str_trim_space";

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
}  // namespace

int WLIBCStrTrimSpace(char* src, char* dst) {
  if (!src) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  size_t len = strlen(src);
  if (!dst) dst = src;
  if (dst > src && dst <= src + len) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  const char* begin = src;
  const char* end = src + len;
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  // A lone quote stays, as it cannot be both ends of a pair; blanks inside the quotes stay too.
  if (end - begin > 1 && *begin == '"' && end[-1] == '"') {
    ++begin;
    --end;
  }
  size_t n = static_cast<size_t>(end - begin);
  memmove(dst, begin, n);
  dst[n] = '\0';
  return static_cast<int>(n);
}
