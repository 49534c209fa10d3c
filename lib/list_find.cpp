/*
 * Searches a list from index 0 by byte comparison.
 */
#include <cstring>

#include "wlib/error.h"
#include "wlib/strlist.h"

namespace {
constexpr const char kWlibModule[] = "list_find";
}

int WLIBCListFind(const WLIBStrList* list, const char* text) {
  if (!list || !text) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  // A stored empty string has its own NUL byte, so its pointer differs from the filler's and a
  // search for "" can find it.
  for (int i = 0; i < list->count; ++i) {
    // Gap fillers are not items that anybody stored.
    if (list->items[i] != list->empty && strcmp(list->items[i], text) == 0) return i;
  }
  return -1;
}
