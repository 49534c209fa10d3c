/*
 * Builds the path of one of a service's files, picked by kind, with root put in front. The
 * functions that load and store these files get their paths here, so both sides agree on the
 * place.
 */
#include <cstdio>

#include "wlib/error.h"
#include "wlib/log.h"
#include "wlib/servicecfg.h"

namespace {
constexpr const char kWlibModule[] = "servicecfg_config_path_get";
}

int WLIBCServiceCfgConfigPathGetAt(const char* root, int kind, const char* service, char* path, int size) {
  const char* failed = nullptr;
  if (!service)
    failed = "((void *)0) != szServ";
  else if (!path)
    failed = "((void *)0) != szPath";
  else if (size <= 0)
    failed = "0 < cbPath";
  // A null root is refused too, but without a log line, since only the checks above set failed.
  if (failed || !root) {
    if (failed) WLOG_ERR("Invaild Argument (%s)=[%d]\n", failed, 0);
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  size_t n = static_cast<size_t>(size);
  switch (kind) {
    case WLIB_SERVICE_CFG_DEFINITION: snprintf(path, n, "%s" WLIB_SERVICE_CFG_DEFINITION_FMT, root, service); break;
    case WLIB_SERVICE_CFG_OVERRIDE: snprintf(path, n, "%s" WLIB_SERVICE_CFG_OVERRIDE_FMT, root, service); break;
    case WLIB_SERVICE_CFG_RUNTIME: snprintf(path, n, "%s" WLIB_SERVICE_CFG_RUNTIME_FMT, root, service); break;
    // An unknown kind leaves the path buffer untouched.
    default: WLIB_ERROR(WLIB_ERR_BAD_PARAM); return -1;
  }
  return 0;
}

int WLIBCServiceCfgConfigPathGet(int kind, const char* service, char* path, int size) {
  return WLIBCServiceCfgConfigPathGetAt("", kind, service, path, size);
}
