/*
 * Adds the strings of a JSON array to a list, leaving out those already there. The result is the
 * size of the whole list, with the entries it held before the call.
 */
#include "wlib/error.h"
#include "wlib/servicecfg.h"

namespace {
constexpr const char kWlibModule[] = "servicecfg_list_get_from_array";
}

int WLIBCServiceCfgListGetFromArray(json_object* obj, const char* key, WLIBStrList** list) {
  if (!obj || !key || !list || !*list) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  json_object* array = nullptr;
  // A missing key or a value that is no array means nothing to add, not a failure.
  if (!json_object_object_get_ex(obj, key, &array) || !json_object_is_type(array, json_type_array)) return 0;
  size_t len = json_object_array_length(array);
  for (size_t i = 0; i < len; ++i) {
    json_object* item = json_object_array_get_idx(array, i);
    if (!json_object_is_type(item, json_type_string)) continue;
    const char* text = json_object_get_string(item);
    if (WLIBCListFind(*list, text) >= 0) continue;
    // The list keeps what was added so far; the failure (0x0200) is the list's own.
    if (WLIBCListAdd(list, text) < 0) return -1;
  }
  return (*list)->count;
}
