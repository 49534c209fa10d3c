/*
 * Joins a list's strings into a caller's buffer, measuring each item with its separator before
 * copying, so only whole items are written.
 */
#include <cstring>

#include "wlib/error.h"
#include "wlib/log.h"
#include "wlib/strlist.h"

namespace {
constexpr const char kWlibModule[] = "list_dump_to_str";
}

int WLIBCListDumpToStr(const WLIBStrList* list, const char* sep, char* buf, int size) {
  if (!list || !sep || !buf || size <= 0) {
    WLIB_ERROR(WLIB_ERR_BAD_PARAM);
    WLOG_ERR("Parameter error");
    return -1;
  }
  memset(buf, 0, static_cast<size_t>(size));
  size_t sep_len = strlen(sep);
  size_t total = 0;
  for (int i = 0; i < list->count; ++i) {
    size_t item_len = strlen(list->items[i]);
    size_t start = total;
    total += item_len + (i > 0 ? sep_len : 0);
    // Equality fails too, because the NUL needs a byte: "ab" and "cd" joined by "," make 5, so
    // size 5 fails and size 6 fits.
    if (total >= static_cast<size_t>(size)) {
      return WLIB_FAIL(WLIB_ERR_BUFFER_SMALL, -1);
    }
    if (i > 0) {
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result): buf is zeroed above and total stays below size.
      memcpy(buf + start, sep, sep_len);
      start += sep_len;
    }
    memcpy(buf + start, list->items[i], item_len);
  }
  return static_cast<int>(total);
}
