/*
 * Tests whether a key's value in a file equals an expected text, ignoring ASCII case. Null
 * arguments and failed lookups give 0, just as a different value does.
 */
#include "wlib/error.h"
#include "wlib/keyvalue.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "file_check_key_value";

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringAsciiCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
  }
  // One string has ended here, so this is true only if both have: "yes" against "yes1" compares
  // NUL with '1' and fails.
  return *a == *b;
}
}  // namespace

int WLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected) {
  if (!path || !key || !expected) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, 0);
  }
  char value[512] = {0};
  int found = WLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
  if (found < 0) {
    WLOG_DEBUG("WLIBCFileGetKeyValue(%s) failed " WLIB_ERR_FMT, key, WLIB_ERR_ARGS);
    return 0;
  }
  if (found == 0) return 0;
  return EqualIgnoringAsciiCase(value, expected) ? 1 : 0;
}
