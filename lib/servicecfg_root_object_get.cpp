/*
 * Loads one of a service's JSON files as an object the caller owns. A definition has to exist and
 * pass validation, while an override or run-time file may be absent and then gives an empty
 * object. If one of those two holds valid JSON that is not an object, it is deleted.
 */
#include <unistd.h>

#include <cerrno>

#include "wlib/error.h"
#include "wlib/keyvalue.h"
#include "wlib/log.h"
#include "wlib/servicecfg.h"

namespace {
constexpr const char kWlibModule[] = "servicecfg_root_object_get";
}

json_object* WLIBCServiceCfgRootObjectGetAt(const char* root, const char* service, int kind) {
  if (!service) {
    WLOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szServ", 0);
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, nullptr);
  }
  char path[4095];
  if (WLIBCServiceCfgConfigPathGetAt(root, kind, service, path, sizeof path) != 0) {
    WLOG_ERR("Fail to get config for service [%s]", service);
    return nullptr;
  }
  if (kind == WLIB_SERVICE_CFG_DEFINITION && !WLIBCFileIsRegular(path)) {
    WLOG_ERR("service config for service [%s] is not exist", service);
    return nullptr;
  }

  // A missing or unparsable override or run-time file reads as no settings at all.
  WLIBJsonPtr obj;
  // Checked first because WLIBCJsonFromFile would record an error for a file that is merely
  // absent.
  if (access(path, F_OK) == 0) obj.reset(WLIBCJsonFromFile(path));
  if (!obj) {
    obj.reset(json_object_new_object());
    if (!obj) {
      WLOG_ERR("Failed to create json object for service [%s]", service);
      return nullptr;
    }
  }

  if (kind == WLIB_SERVICE_CFG_DEFINITION) {
    if (!json_object_is_type(obj.get(), json_type_object)) {
      WLOG_ERR("Incorrect object format on service [%s]", service);
      return nullptr;
    }
    // A definition that did not parse has become an empty object by now and passes the type check,
    // so refusing it is left to this validation of the file itself.
    if (WLIBCServiceCfgValidate(path) != 0) {
      WLOG_ERR("Failed to validate service file [%s]", path);
      return nullptr;
    }
    return obj.release();
  }
  if (!json_object_is_type(obj.get(), json_type_object)) {
    WLOG_ERR("Incorrect object format on service [%s] type [%d] config, remove file [%s]", service, kind, path);
    // Once the file is gone, the next call starts from an empty object instead of failing again.
    unlink(path);
    return nullptr;
  }
  return obj.release();
}

json_object* WLIBCServiceCfgRootObjectGet(const char* service, int kind) {
  return WLIBCServiceCfgRootObjectGetAt("", service, kind);
}
