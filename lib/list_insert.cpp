#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wlib/error.h"
#include "wlib/strlist.h"

namespace {
constexpr const char kWlibModule[] = "list_insert";
}

namespace {

constexpr int64_t kHeader = static_cast<int64_t>(offsetof(WLIBStrList, items));
constexpr int64_t kSlot = static_cast<int64_t>(sizeof(char*));

// A block of twice the size holding the same items; removed strings are packed out. Null when memory
// (or the 32-bit size) runs out; the old list is left as it was.
WLIBStrList* Grow(const WLIBStrList* old) {
  int64_t size = static_cast<int64_t>(old->size) * 2;
  if (size > INT32_MAX) return nullptr;
  auto* list = static_cast<WLIBStrList*>(malloc(static_cast<size_t>(size)));
  if (!list) return nullptr;
  list->size = static_cast<int32_t>(size);
  list->mode = old->mode;
  list->count = old->count;
  list->empty = reinterpret_cast<char*>(list) + size - 1;
  *list->empty = '\0';
  list->strings = list->empty;
  int64_t copied = 0;
  for (int i = 0; i < old->count; ++i) {
    if (old->items[i] == old->empty) {
      list->items[i] = list->empty;
      continue;
    }
    size_t bytes = strlen(old->items[i]) + 1;
    list->strings -= bytes;
    memcpy(list->strings, old->items[i], bytes);
    list->items[i] = list->strings;
    copied += static_cast<int64_t>(bytes);
  }
  list->free = static_cast<int32_t>(size - kHeader - kSlot * old->count - copied);
  return list;
}

}  // namespace

int WLIBCListInsert(WLIBStrList** plist, int index, const char* text) {
  if (!plist || !*plist || !text || index < 0) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  WLIBStrList* list = *plist;
  int64_t bytes = static_cast<int64_t>(strlen(text)) + 1;
  int64_t slots = index <= list->count ? 1 : static_cast<int64_t>(index) - list->count + 1;
  int64_t need = bytes + kSlot * slots;
  // free counts the shared empty string's byte as well, so keep one byte more than asked: an exact
  // fit would put the new string's first byte under the last item pointer.
  if (need >= INT32_MAX - kHeader) {
    return WLIB_FAIL(WLIB_ERR_NOMEM, -1);
  }
  while (list->free <= need) {
    WLIBStrList* grown = Grow(list);
    if (!grown) {
      if (list != *plist) free(list);
      return WLIB_FAIL(WLIB_ERR_NOMEM, -1);
    }
    if (list != *plist) free(list);
    list = grown;
  }
  if (list != *plist) {
    free(*plist);
    *plist = list;
  }

  list->strings -= bytes;
  memcpy(list->strings, text, static_cast<size_t>(bytes));
  if (index <= list->count) {
    memmove(&list->items[index + 1], &list->items[index], static_cast<size_t>(list->count - index) * sizeof(char*));
    list->count += 1;
  } else {
    for (int i = list->count; i < index; ++i) list->items[i] = list->empty;
    list->count = index + 1;
  }
  list->items[index] = list->strings;
  list->free -= static_cast<int32_t>(need);
  return index;
}
