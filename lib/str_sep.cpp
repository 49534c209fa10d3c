#include <cstring>

#include "wlib/error.h"
#include "wlib/keyvalue.h"

namespace {
constexpr const char kWlibModule[] = "str_sep";
}

char* WLIBCStrSep(char** cursor, const char* delims) {
  if (!cursor || !*cursor || !delims) {
    if (!cursor || !delims) WLIB_ERROR(WLIB_ERR_BAD_PARAM);
    return nullptr;
  }
  // strsep, but empty tokens (runs of delimiters) are skipped.
  char* token;
  do {
    token = strsep(cursor, delims);
  } while (token && *token == '\0');
  return token;
}
