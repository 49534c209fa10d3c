#include "wlib/error.h"
#include "wlib/strlist.h"

namespace {
constexpr const char kWlibModule[] = "list_get";
}

const char* WLIBCListGet(const WLIBStrList* list, int index) {
  if (!list || index < 0 || index >= list->count) {
    WLIB_ERROR(WLIB_ERR_BAD_PARAM);
    return nullptr;
  }
  return list->items[index];
}
