// Fuzzes the service files with arbitrary content: the definition's validation and the merged view
// with the same bytes as override and run-time files. Nothing may crash or leak, and a definition
// that validates must also read back.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "wlib/servicecfg.h"

namespace {

const std::string& Root() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/servicecfg_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    std::string r = tmpl;
    for (const char* d :
         {"/usr", "/usr/plim", "/usr/plim/etc", "/usr/plim/etc/plimservice.d", "/usr/plim/etc/plimservice.override",
          "/run", "/run/plimservice", "/run/plimservice/service"}) {
      mkdir((r + d).c_str(), 0755);
    }
    return r;
  }();
  return root;
}

void Put(int kind, const uint8_t* data, size_t size) {
  char path[4096];
  if (WLIBCServiceCfgConfigPathGetAt(Root().c_str(), kind, "fz", path, sizeof path) != 0) abort();
  FILE* f = fopen(path, "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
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
