// The disk check (-d): before a network install, may the patch follow the system found on the disks?
#include "boot_partition.h"
#include "modes.h"
#include "recover_patch.h"
#include "run_state.h"
#include "upgrade_path.h"
#include "version_info.h"
#include "wlib/boot.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";

constexpr int kMountFailed = 5;

// A reader or rule that fails must never read as a pass, whatever it left in the result.
int FailureCode(int result) { return result != 0 ? result : -1; }
}  // namespace

int UPDTDiskCheckAt(const char* root, const char* patch_dir, int network_install) {
  UPDT_SYS_INFO sys = {};
  int result = 0;
  // A disk without a system takes any patch; one whose record cannot be read safely takes none.
  int disk = UPDTGetDiskSysInfo(root, &sys);
  if (disk != 0) return disk < 0 ? 0 : disk;
  UPDT_PATCH_INFO patch = {};
  result = 0;
  if (UPDTGetPatchInfo(patch_dir, &patch, &result) != 0) return FailureCode(result);
  result = 0;
  if (UPDTCheckUpgradePath(&sys, &patch, network_install, 1, &result) != 0) return FailureCode(result);
  return 0;
}

int UPDTDiskCheck(void) {
  const UPDT_RUN_STATE& run = UPDTRunState();
  UPDTRootUnmounter unmount;
  char device[32] = {};
  if (WLIBDiskSysDevicePathGet(device, sizeof device) != 0 || UPDTMountRootPartition(device) != 0) {
    WLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
    return kMountFailed;
  }
  return UPDTDiskCheckAt(UPDT_ROOT_MOUNT_POINT, run.volume, run.network_install);
}
