/*
 * Puts a list block into its empty state from its size alone.
 */
#include <cstddef>

#include "wlib/strlist.h"

namespace {
constexpr const char kWlibModule[] = "list_clear";
}

void WLIBCListClear(WLIBStrList* list) {
  if (!list) return;
  char* block = reinterpret_cast<char*>(list);
  list->count = 0;
  // With 8-byte pointers the header takes 32 bytes: a 512-byte block starts with 480, the shared
  // NUL included.
  list->free = list->size - static_cast<int32_t>(offsetof(WLIBStrList, items));
  list->empty = block + list->size - 1;
  *list->empty = '\0';
  list->strings = list->empty;
}
