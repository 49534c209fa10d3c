/*
 * Replaces one list-valued setting of a service and writes its file back. The entry found for the
 * type picks the file, the object within it and the key. That file is loaded alone, not merged, so
 * values from the service's other files are not copied into it.
 */
#include "wlib/error.h"
#include "wlib/log.h"
#include "wlib/servicecfg.h"

namespace {
constexpr const char kWlibModule[] = "servicecfg_config_info_set";

// Adds value under key; the object takes the reference, or it is released when it cannot.
bool AddOwned(json_object* obj, const char* key, json_object* value) {
  if (!value) return false;
  if (json_object_object_add(obj, key, value) == 0) return true;
  json_object_put(value);
  return false;
}

// Returns an array the caller owns, or null if an item cannot be made or added; the owner pointer
// then frees the part already built.
json_object* NewStringArray(const WLIBStrList* list) {
  WLIBJsonPtr array(json_object_new_array());
  if (!array) return nullptr;
  for (int i = 0; i < list->count; ++i) {
    json_object* item = json_object_new_string(WLIBCListGet(list, i));
    if (!item) return nullptr;
    if (json_object_array_add(array.get(), item) != 0) {
      json_object_put(item);
      return nullptr;
    }
  }
  return array.release();
}
}  // namespace

int WLIBCServiceCfgConfigInfoSetAt(const char* root, const char* service, int type, const WLIBStrList* list) {
  const WLIB_SERVICE_INFO* entry = service ? WLIBCServiceCfgInfoFind(type) : nullptr;
  if (!entry) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  WLIBJsonPtr obj(WLIBCServiceCfgRootObjectGetAt(root, service, entry->kind));
  if (!obj) {
    WLOG_ERR("Failed to get json object for set service config info");
    return -1;
  }
  if (!json_object_is_type(obj.get(), json_type_object)) {
    return WLIB_FAIL(WLIB_ERR_JSON, -1);
  }
  json_object* holder = obj.get();
  if (entry->inside) {
    // A holder that is missing or not an object gives way to a new empty one, and whatever stood
    // there is lost.
    if (!json_object_object_get_ex(obj.get(), entry->inside, &holder) ||
        !json_object_is_type(holder, json_type_object)) {
      holder = json_object_new_object();
      if (!AddOwned(obj.get(), entry->inside, holder)) {
        return WLIB_FAIL(WLIB_ERR_NOMEM, -1);
      }
    }
  }
  // Deleted first, so a null or empty list leaves no key at all, not an empty array.
  json_object_object_del(holder, entry->key);
  if (list && list->count > 0 && !AddOwned(holder, entry->key, NewStringArray(list))) {
    return WLIB_FAIL(WLIB_ERR_NOMEM, -1);
  }
  // Until here only the copy in memory has changed, so the failures above leave the file as it
  // was.
  return WLIBCServiceCfgRootObjectSetAt(root, service, obj.get(), entry->kind);
}

int WLIBCServiceCfgConfigInfoSet(const char* service, int type, const WLIBStrList* list) {
  return WLIBCServiceCfgConfigInfoSetAt("", service, type, list);
}
