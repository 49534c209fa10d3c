/*
 * Returns the stored pointer itself, so a later insert that grows the list leaves it dangling.
 */
#include "wlib/error.h"
#include "wlib/strlist.h"

namespace {
constexpr const char kWlibModule[] = "list_get";
}

const char* WLIBCListGet(const WLIBStrList* list, int index) {
  if (!list || index < 0 || index >= list->count) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, nullptr);
  }
  return list->items[index];
}
