/*
 * Takes one reason string out of the custom lists of package services, and only when the installed
 * build's text equals UPDT_REASON_RESET_BUILD. The entry function checks the build, lists the
 * services and hands each package to ResetService, which reads the list, removes the entry and
 * writes the list back. One custom list serves all rounds, so each round clears it before reading.
 * A failure on one service is logged and the loop goes on.
 */
#include "service_reason_reset.h"

#include <cstring>

#include "staging.h"
#include "version_info.h"
#include "wlib/error.h"
#include "wlib/log.h"
#include "wlib/servicecfg.h"
#include "wlib/strlist.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr const char kUpgradeReason[] = "kls-upgrade";

void ResetService(const char* service, WLIBStrList** custom) {
  WLIBCListClear(*custom);
  if (WLIBCServiceCfgConfigInfoGet(service, WLIB_SERVICE_INFO_CUSTOM, custom) != 0) {
    WLOG_ERR("Failed to get info of %s " WLIB_ERR_FMT, service, WLIB_ERR_ARGS);
    return;
  }
  int index = WLIBCListFind(*custom, kUpgradeReason);
  // A service without the reason is left as it is: its configuration is not written.
  if (index < 0) return;
  // The shortened list is stored only after the removal succeeded.
  if (WLIBCListRemove(*custom, index) == nullptr ||
      WLIBCServiceCfgConfigInfoSet(service, WLIB_SERVICE_INFO_CUSTOM, *custom) != 0) {
    WLOG_ERR("Failed to reset %s " WLIB_ERR_FMT, service, WLIB_ERR_ARGS);
  }
}
}  // namespace

void UPDTServiceReasonReset(const char* installed_build) {
  // A build number this long was never one this reset is for; it reads as unreadable, as it always has.
  constexpr size_t kBuildMax = 15;
  if (!installed_build || strlen(installed_build) > kBuildMax) {
    WLOG_ERR("Failed to get build number " WLIB_ERR_FMT, WLIB_ERR_ARGS);
    return;
  }
  const char* build = installed_build;
  if (strcmp(build, UPDT_REASON_RESET_BUILD) != 0) {
    WLOG_ERR("No need to reset reason for v.%s ", build);
    return;
  }
  WLOG_ERR("Start reset reason for v.%s ", build);
  WLIBStrListOwner services(1024);
  WLIBStrListOwner custom(1024);
  if (!services.list || !custom.list) {
    WLOG_ERR("Failed to alloc list " WLIB_ERR_FMT, WLIB_ERR_ARGS);
    return;
  }
  if (WLIBCServiceEnum(&services.list) != 0) {
    WLOG_ERR("Failed to enum service " WLIB_ERR_FMT, WLIB_ERR_ARGS);
    return;
  }
  for (int i = 0; i < services.list->count; ++i) {
    const char* service = WLIBCListGet(services.list, i);
    // Only an answer of exactly 1 counts as a package; any other result skips the service.
    if (service && WLIBCServiceIsPackage(service) == 1) ResetService(service, &custom.list);
  }
}
