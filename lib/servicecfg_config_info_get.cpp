/*
 * Reads one list-valued setting of a service, chosen by type, from the merged view of its files
 * and adds the strings to the caller's list. The entry found for the type names the key and, for
 * some types, the object around it.
 */
#include "wlib/error.h"
#include "wlib/servicecfg.h"

namespace {
constexpr const char kWlibModule[] = "servicecfg_config_info_get";
}

int WLIBCServiceCfgConfigInfoGetAt(const char* root, const char* service, int type, WLIBStrList** list) {
  if (!service || !list || !*list) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  const WLIB_SERVICE_INFO* entry = WLIBCServiceCfgInfoFind(type);
  if (!entry) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  WLIBJsonPtr view(WLIBCServiceCfgRootObjectGetMergedAt(root, service));
  if (!view) return -1;
  if (!json_object_is_type(view.get(), json_type_object)) {
    return WLIB_FAIL(WLIB_ERR_JSON, -1);
  }
  json_object* holder = view.get();
  // Without the enclosing object nothing is set, which is no error: the list stays as it was.
  if (entry->inside && !json_object_object_get_ex(view.get(), entry->inside, &holder)) return 0;
  if (!json_object_is_type(holder, json_type_object)) {
    return WLIB_FAIL(WLIB_ERR_JSON, -1);
  }
  return WLIBCServiceCfgListGetFromArray(holder, entry->key, list) < 0 ? -1 : 0;
}

int WLIBCServiceCfgConfigInfoGet(const char* service, int type, WLIBStrList** list) {
  return WLIBCServiceCfgConfigInfoGetAt("", service, type, list);
}
