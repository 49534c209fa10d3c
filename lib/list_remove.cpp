/*
 * Takes an item out by shifting the later pointers down one slot.
 */
#include <cstring>

#include "wlib/error.h"
#include "wlib/strlist.h"

namespace {
constexpr const char kWlibModule[] = "list_remove";
}

char* WLIBCListRemove(WLIBStrList* list, int index) {
  if (!list || list->count <= 0 || index < 0 || index >= list->count) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, nullptr);
  }
  char* taken = list->items[index];
  memmove(&list->items[index], &list->items[index + 1], static_cast<size_t>(list->count - index - 1) * sizeof(char*));
  list->count -= 1;
  // Only the slot comes back: the string's bytes count as used until a grow or clear.
  list->free += static_cast<int32_t>(sizeof(char*));
  return taken;
}
