/*
 * Copies one string value from a service's merged configuration into the caller's buffer; 1 when
 * copied, 0 when the key is absent, -1 on failure.
 */
#include <cstdio>

#include "wlib/error.h"
#include "wlib/servicecfg.h"

namespace {
constexpr const char kWlibModule[] = "servicecfg_string_value_get";
}

int WLIBCServiceCfgStringValueGetAt(const char* root, const char* service, const char* key, char* value, int size) {
  if (!service || !key || !value || size <= 0) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  WLIBJsonPtr view(WLIBCServiceCfgRootObjectGetMergedAt(root, service));
  if (!view) return -1;
  json_object* found = nullptr;
  if (!json_object_object_get_ex(view.get(), key, &found)) return 0;
  // A key holding JSON null is present, so it fails here instead of giving 0.
  if (!json_object_is_type(found, json_type_string)) {
    return WLIB_FAIL(WLIB_ERR_JSON, -1);
  }
  // A value longer than size - 1 bytes is cut and still gives 1.
  snprintf(value, static_cast<size_t>(size), "%s", json_object_get_string(found));
  return 1;
}

int WLIBCServiceCfgStringValueGet(const char* service, const char* key, char* value, int size) {
  return WLIBCServiceCfgStringValueGetAt("", service, key, value, size);
}
