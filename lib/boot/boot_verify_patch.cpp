
#include "wlib/checksum.h"
#include "wlib/log.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "boot_verify_patch";
}

namespace {
int Report(const char* dir, int rc, const WLIB_CKSUM_VERIFY_INFO& info) {
  if (rc != 0) {
    // Named as the operators know the step.
    static constexpr char kStep[] = "PLIMBootVerifyPatch";
    WLOG_OP_ERR(kStep, ": fail to copy checksum file.");
    // Which record line names which file, and why it does not verify.
    char why[WLIB_CKSUM_PATH_MAX + 256];
    WLIBCChecksumVerifyDescribe(rc, &info, why, sizeof why);
    WLOG_OP_ERR(kStep, ": %s/%s: %s", dir ? dir : "", WLIB_CHECKSUM_RECORD, why);
    return -1;
  }
  return 0;
}
}  // namespace

int PLIMBootVerifyPatch(const char* dir) {
  WLIB_CKSUM_VERIFY_INFO info;
  return Report(dir, WLIBCPatchChecksumVerifyWith(dir, WLIB_CKSUM_PROGRAM, WLIB_CKSUM_SCRATCH, &info), info);
}

int PLIMBootVerifyPrepared(const char* dir) {
  WLIB_CKSUM_VERIFY_INFO info;
  return Report(dir, WLIBCPatchChecksumVerifyPrepared(dir, WLIB_CKSUM_PROGRAM, WLIB_CKSUM_SCRATCH, &info), info);
}
