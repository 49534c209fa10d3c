
#include "wlib/checksum.h"
#include "wlib/log.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "boot_verify_patch";
}

int PLIMBootVerifyPatch(const char* dir) {
  WLIB_CKSUM_VERIFY_INFO info;
  int rc = WLIBCPatchChecksumVerifyWith(dir, WLIB_CKSUM_PROGRAM, WLIB_CKSUM_SCRATCH, &info);
  if (rc != 0) {
    WLOG_OP_ERR(__func__, ": fail to copy checksum file.");
    // Which record line names which file, and why it does not verify.
    char why[WLIB_CKSUM_PATH_MAX + 256];
    WLIBCChecksumVerifyDescribe(rc, &info, why, sizeof why);
    WLOG_OP_ERR(__func__, ": %s/%s: %s", dir ? dir : "", WLIB_CHECKSUM_RECORD, why);
    return -1;
  }
  return 0;
}
