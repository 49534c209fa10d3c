#include <cstdio>
#include <cstring>
#include <memory>

#include "wlib/error.h"
#include "wlib/servicecfg.h"

namespace {
constexpr const char kWlibModule[] = "service_enum";

struct ListFree {
  void operator()(WLIBStrList* list) const { WLIBCListFree(list); }
};
using ListPtr = std::unique_ptr<WLIBStrList, ListFree>;
}  // namespace

int WLIBCServiceEnumAt(const char* root, WLIBStrList** list) {
  if (!root || !list) {
    WLIB_ERROR(WLIB_ERR_BAD_PARAM);
    return -1;
  }
  WLIBStrList* raw = WLIBCListAlloc(512);
  if (!raw) return -1;
  int rc = WLIBCServiceCfgEnumAt(root, &raw);
  ListPtr paths(raw);
  if (rc != 0) return -1;
  for (int i = 0; i < paths->count; ++i) {
    const char* path = WLIBCListGet(paths.get(), i);
    const char* slash = path ? strrchr(path, '/') : nullptr;
    if (!slash) continue;
    char name[255];
    snprintf(name, sizeof name, "%s", slash + 1);
    size_t len = strlen(name);
    if (len < 4) continue;
    name[len - 4] = '\0';  // drops ".cfg"
    if (WLIBCListAdd(list, name) < 0) return -1;
  }
  return 0;
}

int WLIBCServiceEnum(WLIBStrList** list) { return WLIBCServiceEnumAt("", list); }
