/*
 * Lists service names by taking the paths of the valid definitions and cutting each down to its
 * file name without the suffix, so that a path ending in "/web.cfg" gives "web".
 */
#include <cstdio>
#include <cstring>

#include "wlib/error.h"
#include "wlib/servicecfg.h"

namespace {
constexpr const char kWlibModule[] = "service_enum";
}  // namespace

int WLIBCServiceEnumAt(const char* root, WLIBStrList** list) {
  if (!root || !list) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  WLIBStrListOwner paths(512);
  if (!paths.list || WLIBCServiceCfgEnumAt(root, &paths.list) != 0) return -1;
  for (int i = 0; i < paths.list->count; ++i) {
    const char* path = WLIBCListGet(paths.list, i);
    const char* slash = path ? strrchr(path, '/') : nullptr;
    if (!slash) continue;
    char name[255];
    snprintf(name, sizeof name, "%s", slash + 1);
    size_t len = strlen(name);
    if (len < 4) continue;
    name[len - 4] = '\0';  // drops ".cfg"
    // Names added before a failure stay in the caller's list.
    if (WLIBCListAdd(list, name) < 0) return -1;
  }
  return 0;
}

int WLIBCServiceEnum(WLIBStrList** list) { return WLIBCServiceEnumAt("", list); }
