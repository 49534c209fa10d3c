/*
 * Maps a service info type to the place of its list: the key, the enclosing object or null when
 * the key is at the top level, and the file that changes are written to. Reading and setting both
 * use this table, so changing an entry moves both.
 */
#include "wlib/servicecfg.h"

namespace {
// Searched in this order.
constexpr WLIB_SERVICE_INFO kInfo[] = {
    {WLIB_SERVICE_INFO_VOLUME, "volume", "required_resource", WLIB_SERVICE_CFG_OVERRIDE},
    {WLIB_SERVICE_INFO_SHARE, "share", "required_resource", WLIB_SERVICE_CFG_OVERRIDE},
    {WLIB_SERVICE_INFO_CUSTOM, "custom", nullptr, WLIB_SERVICE_CFG_RUNTIME},
    {WLIB_SERVICE_INFO_UPSTART, "upstart", "init_job_map", WLIB_SERVICE_CFG_OVERRIDE},
    {WLIB_SERVICE_INFO_SYSV, "sysv", "init_job_map", WLIB_SERVICE_CFG_OVERRIDE},
    {WLIB_SERVICE_INFO_REQUIRED, "required_plimservice", nullptr, WLIB_SERVICE_CFG_OVERRIDE},
    {WLIB_SERVICE_INFO_CONFLICT, "conflict_plimservice", nullptr, WLIB_SERVICE_CFG_OVERRIDE},
    {WLIB_SERVICE_INFO_FIREWALL, "firewall_section_map", nullptr, WLIB_SERVICE_CFG_OVERRIDE},
    {WLIB_SERVICE_INFO_REQUEST, "request_service", nullptr, WLIB_SERVICE_CFG_OVERRIDE},
};
}  // namespace

// The result points into the constant table and must not be freed; an unknown type gives null.
const WLIB_SERVICE_INFO* WLIBCServiceCfgInfoFind(int type) {
  for (const WLIB_SERVICE_INFO& e : kInfo) {
    if (e.type == type) return &e;
  }
  return nullptr;
}
