/*
 * Decides whether a key=value line carries the given key, comparing the trimmed key part exactly.
 * The line is cut in place, so a caller that still needs it passes a copy.
 */
#include <cstdlib>
#include <cstring>
#include <memory>

#include "wlib/error.h"
#include "wlib/keyvalue.h"
#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "file_line_key_match";
}

int WLIBCFileLineKeyMatch(char* line, const char* key) {
  if (!line || !key) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, 0);
  }
  // Only the first character counts: an indented '#' does not mark a comment.
  if (line[0] == ';' || line[0] == '#') return 0;
  char* cursor = line;
  char* part = WLIBCStrSep(&cursor, "=");
  if (!part) return 0;
  wlib::CString scratch(static_cast<char*>(malloc(strlen(part) + 1)));
  if (!scratch) return 0;
  if (WLIBCStrTrimSpace(part, scratch.get()) < 0) return 0;
  return strcmp(scratch.get(), key) == 0 ? 1 : 0;
}
