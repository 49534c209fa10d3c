// Fuzzes the service files with arbitrary content: the definition's validation and the merged view
// with the same bytes as override and run-time files. Nothing may crash or leak, and a definition
// that validates must also read back.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "wlib/servicecfg.h"

namespace {

const std::string& Root() { return fuzz::ServiceRoot(); }

void Put(int kind, const uint8_t* data, size_t size) {
  char path[4096];
  if (WLIBCServiceCfgConfigPathGetAt(Root().c_str(), kind, "fz", path, sizeof path) != 0) abort();
  fuzz::WriteFile(path, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* root = Root().c_str();
  Put(WLIB_SERVICE_CFG_DEFINITION, data, size);
  char path[4096];
  WLIBCServiceCfgConfigPathGetAt(root, WLIB_SERVICE_CFG_DEFINITION, "fz", path, sizeof path);
  int valid = WLIBCServiceCfgValidate(path);

  WLIBJsonPtr def(WLIBCServiceCfgRootObjectGetAt(root, "fz", WLIB_SERVICE_CFG_DEFINITION));
  if ((valid == 0) != (def != nullptr)) abort();

  Put(WLIB_SERVICE_CFG_OVERRIDE, data, size);
  Put(WLIB_SERVICE_CFG_RUNTIME, data, size);
  WLIBStrList* list = WLIBCListAlloc(512);
  if (!list) return 0;
  for (int type : {WLIB_SERVICE_INFO_VOLUME, WLIB_SERVICE_INFO_CUSTOM, WLIB_SERVICE_INFO_SYSV}) {
    WLIBCServiceCfgConfigInfoGetAt(root, "fz", type, &list);
  }
  char value[32];
  WLIBCServiceCfgStringValueGetAt(root, "fz", "is_package", value, sizeof value);
  WLIBCListFree(list);
  return 0;
}
