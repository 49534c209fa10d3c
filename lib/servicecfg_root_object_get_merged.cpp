/*
 * Builds the combined settings of a service: its definition, then the override, then the run-time
 * file, with later ones winning. Only the definition is required. Nested objects are not blended:
 * a definition with a = {x: 1, y: 2} and an override with a = {x: 3} give a = {x: 3}.
 */
#include "wlib/error.h"
#include "wlib/log.h"
#include "wlib/servicecfg.h"

namespace {
constexpr const char kWlibModule[] = "servicecfg_root_object_get_merged";

// Puts each top-level key of newer in place of result's own (whole values, shared by reference).
void Merge(json_object* result, json_object* newer) {
  // A file that could not be loaded arrives as null, which json-c does not count as an object, so
  // it changes nothing.
  if (!json_object_is_type(result, json_type_object) || !json_object_is_type(newer, json_type_object)) return;
  json_object_object_foreach(newer, key, value) {
    json_object_object_del(result, key);
    // The add takes over one reference while newer keeps its own, so the value lives on after
    // newer is freed.
    json_object* shared = json_object_get(value);
    if (json_object_object_add(result, key, shared) != 0) json_object_put(shared);
  }
}
}  // namespace

json_object* WLIBCServiceCfgRootObjectGetMergedAt(const char* root, const char* service) {
  if (!service) {
    WLOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, nullptr);
  }
  WLIBJsonPtr merged(WLIBCServiceCfgRootObjectGetAt(root, service, WLIB_SERVICE_CFG_DEFINITION));
  if (!merged) return nullptr;
  WLIBJsonPtr override_obj(WLIBCServiceCfgRootObjectGetAt(root, service, WLIB_SERVICE_CFG_OVERRIDE));
  Merge(merged.get(), override_obj.get());
  WLIBJsonPtr runtime(WLIBCServiceCfgRootObjectGetAt(root, service, WLIB_SERVICE_CFG_RUNTIME));
  Merge(merged.get(), runtime.get());
  return merged.release();
}

json_object* WLIBCServiceCfgRootObjectGetMerged(const char* service) {
  return WLIBCServiceCfgRootObjectGetMergedAt("", service);
}
