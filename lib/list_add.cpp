/*
 * Checks both pointer levels before reading count, then inserts at that index, so no gap arises.
 */
#include "wlib/error.h"
#include "wlib/strlist.h"

namespace {
constexpr const char kWlibModule[] = "list_add";
}

int WLIBCListAdd(WLIBStrList** list, const char* text) {
  if (!list || !*list) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  return WLIBCListInsert(list, (*list)->count, text);
}
