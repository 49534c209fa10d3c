/*
 * Tells whether a service's is_package setting is exactly "yes". A lookup that does not return 1,
 * another text such as "Yes" and a null service all give 0.
 */
#include <cstring>

#include "wlib/error.h"
#include "wlib/log.h"
#include "wlib/servicecfg.h"

namespace {
constexpr const char kWlibModule[] = "service_is_package";
}

int WLIBCServiceIsPackageAt(const char* root, const char* service) {
  if (!service) {
    WLOG_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, 0);
  }
  char value[32] = "";
  if (WLIBCServiceCfgStringValueGetAt(root, service, "is_package", value, sizeof value) != 1) return 0;
  return strcmp(value, "yes") == 0 ? 1 : 0;
}

int WLIBCServiceIsPackage(const char* service) { return WLIBCServiceIsPackageAt("", service); }
