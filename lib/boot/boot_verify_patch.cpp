#include <syslog.h>

#include "wlib/checksum.h"

namespace { [[maybe_unused]] constexpr const char kWlibModule[] = "boot_verify_patch"; }

int PLIMBootVerifyPatch(const char* dir) {
  if (WLIBCPatchChecksumVerify(dir) != 0) {
    syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
    return -1;
  }
  return 0;
}
