// The disk check (-d): before a network install, may the patch follow the system found on the disks?
#include "disk_check.h"

#include "recover_patch.h"
#include "system_partition.h"
#include "upgrade_path.h"
#include "version_info.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";

// A reader or rule that fails must never read as a pass, whatever it left in the result.
int FailureCode(int result) { return result != 0 ? result : -1; }
}  // namespace

int UPDTDiskCheckAt(const char* root, const char* patch_dir, int network_install, const UPDT_PATCH_INFO* read) {
  UPDT_SYS_INFO sys = {};
  // A disk without a system takes any patch; one whose record cannot be read safely takes none.
  int disk = UPDTGetDiskSysInfo(root, &sys);
  if (disk != 0) return disk < 0 ? 0 : disk;
  UPDT_PATCH_INFO patch = {};
  int result = 0;
  if (read) {
    patch = *read;
  } else if (UPDTGetPatchInfo(patch_dir, &patch, &result) != 0) {
    return FailureCode(result);
  }
  result = 0;
  if (UPDTCheckUpgradePath(&sys, &patch, network_install, 1, &result) != 0) return FailureCode(result);
  return 0;
}

int UPDTDiskCheck(const UPDT_RUN_STATE& run) {
  UPDTRootPartition root(run.network_install, true);
  if (root.Mount() != 0) return UPDT_RC_ROOT_MOUNT;
  // With -d the volume field holds the patch directory.
  return UPDTDiskCheckAt(UPDT_ROOT_MOUNT_POINT, run.volume, run.network_install);
}
