/*
 * Creates an empty list in one malloc block.
 */
#include <cstdlib>

#include "wlib/error.h"
#include "wlib/strlist.h"

namespace {
constexpr const char kWlibModule[] = "list_alloc";
}

WLIBStrList* WLIBCListAlloc(int size) {
  if (size < WLIB_LIST_MIN_SIZE) size = WLIB_LIST_MIN_SIZE;
  auto* list = static_cast<WLIBStrList*>(malloc(static_cast<size_t>(size)));
  if (!list) {
    return WLIB_FAIL(WLIB_ERR_NOMEM, nullptr);
  }
  list->size = size;
  list->mode = 0;
  // Clear computes free, empty and strings from size, so size must already be set.
  WLIBCListClear(list);
  return list;
}
