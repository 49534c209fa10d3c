#include "boot_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "boot_commit.h"
#include "patch_authenticity.h"
#include "path_exists.h"
#include "progress.h"
#include "run_state.h"
#include "wlib/boot.h"
#include "wlib/boot_mount.h"
#include "wlib/checksum.h"
#include "wlib/fs.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";
}

namespace {

// On the monotonic clock: a wall clock set meanwhile neither stretches nor skips the pause. A caught
// signal ends it early, as it would a sleep.
void PauseBeforeVerifying() {
  const struct timespec pause = {UPDT_BOOT_VERIFY_PAUSE_SEC, 0};
  clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
}

constexpr const char kScratchRecord[] = "/tmp/" PLIM_BOOT_CHECKSUM_NAME ".tmp";

// An install that does not go on: the live images never changed, only the temporaries go.
int Abandon(int status) {
  UPDTBootLeftoversRemove(BOOT_MOUNT_POINT, "the install does not go on");
  return status;
}

}  // namespace

UPDT_BOOT_PATHS UPDTBootPaths(const UPDT_RUN_STATE& run, const char* patch_dir) {
  UPDT_BOOT_PATHS paths{};
  paths.mount = BOOT_MOUNT_POINT;
  paths.volume = run.volume;
  paths.scratch = kScratchRecord;
  paths.sys_root = "/";
  paths.patch_dir = patch_dir && patch_dir[0] ? patch_dir : ".";
  paths.emmc_boot = run.emmc_boot;
  return paths;
}

namespace {

int Install(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count, int group_update, int small_update,
            wlib::BootMount& boot, UPDT_UNDO* undo) {
  if (!paths) return UPDT_RC_BOOT_INIT;
  if (boot.Mount() != 0) {
    WLOG_ERR("fail to unlock boot partition");
    return UPDT_RC_BOOT_MEDIA;
  }
  // What a cut run left goes before anything else: never taken for an image.
  UPDTBootLeftoversRemove(BOOT_MOUNT_POINT, UPDT_BOOT_LEFT_BY_CUT_RUN);
  UPDTProgressSet('P', 10);
  if (PLIMBootInitPatch(paths, table, count) != 0) {
    WLOG_ERR("fail to initialize patch info");
    return UPDT_RC_BOOT_INIT;
  }
  // The new files are written beside the installed ones: both must fit.
  if (!UPDTBootRoomForPrepared(paths, table, count)) return UPDT_RC_NO_SPACE;
  UPDTProgressSet('P', 30);
  if (!group_update && PLIMBootBackupImages(paths, table, count) != 0) {
    WLOG_ERR("failed to backup images");
    return UPDT_RC_BOOT_BACKUP;
  }
  UPDTProgressSet('P', 40);

  for (int attempt = 0; attempt < UPDT_BOOT_INSTALL_ATTEMPTS; ++attempt) {
    if (PLIMBootInstallPatch(paths, table, count, small_update) != 0) {
      WLOG_ERR("failed to install images");
      if (group_update) return Abandon(UPDT_RC_BOOT_INSTALL);
      // The restore follows on this same mount: no other writer of the partition comes in between.
      *undo = UPDT_UNDO::kBootImages;
      return UPDT_RC_BOOT_INSTALL;
    }
    UPDTProgressSet('P', 60);
    if (small_update) break;  // a small update keeps the old record: nothing to verify against

    // Verify what a fresh mount reads back, not what the page cache still holds: a partition that
    // stays mounted cannot be mounted afresh, and the mount below fails.
    if (boot.Unmount() != 0) WLOG_ERR("fail to lock boot partition");
    PauseBeforeVerifying();
    if (boot.Mount() != 0) {
      WLOG_ERR("fail to unlock boot partition");
      return UPDT_RC_BOOT_MEDIA;
    }
    // A signed patch's images must also read back as what was signed: a patch file swapped after
    // the check, with a checksum record to match, does not stand.
    if (PLIMBootVerifyPrepared(BOOT_MOUNT_POINT) == 0 && UPDTInstalledImagesAuthentic(*paths, table, count)) break;

    WLOG_ERR("failed to verify images, retry %d", attempt);
    if (group_update) return Abandon(UPDT_RC_BOOT_MEDIA);
    if (attempt == UPDT_BOOT_INSTALL_ATTEMPTS - 1) {
      *undo = UPDT_UNDO::kAll;
      return Abandon(UPDT_RC_BOOT_MEDIA);
    }
  }

  UPDTProgressSet('P', 70);
  if (boot.Unmount() != 0) WLOG_ERR("fail to lock boot partition");
  UPDTProgressSet('P', 80);
  return 0;
}

}  // namespace

int UPDTBootImageInstall(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count, int group_update,
                         int small_update, wlib::BootMount& boot, UPDT_UNDO* undo) {
  UPDT_UNDO ignored = UPDT_UNDO::kNothing;
  if (!undo) undo = &ignored;
  *undo = UPDT_UNDO::kNothing;
  int rc = Install(paths, table, count, group_update, small_update, boot, undo);
  if (*undo != UPDT_UNDO::kBootImages) boot.Unmount();
  return rc;
}

int UPDTBootFileRemove(const char* name) {
  if (!name) return -1;
  wlib::BootMount boot;
  if (boot.Mount() != 0) {
    WLOG_ERR("Failed to mount boot partition");
    return -1;
  }
  UPDTBootLeftoversRemove(BOOT_MOUNT_POINT, UPDT_BOOT_LEFT_BY_CUT_RUN);
  std::string path = std::string(BOOT_MOUNT_POINT) + "/" + name;
  if (!UPDTNameTaken(path.c_str())) return 0;
  int rc = WLIBCFileRemove(path.c_str(), 0);
  if (rc == 0) return 0;
  WLOG_ERR("Failed to remove file:%s, Err[%d]", path.c_str(), rc);
  return rc < 0 ? -1 : rc << 8;
}
