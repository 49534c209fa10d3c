/*
 * Runs the boot image install from mount to final unmount, and holds small removal helpers for the
 * update flow. Backup, install and verification work on the partition while a scoped owner keeps
 * it mounted, so every early return unmounts it too. The paths handed to those steps come from the
 * run state.
 */
#include "boot_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "progress.h"
#include "run_state.h"
#include "wlib/boot.h"
#include "wlib/checksum.h"
#include "wlib/log.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "updater";
}

namespace {

constexpr const char kScratchRecord[] = "/tmp/" PLIM_BOOT_CHECKSUM_NAME ".tmp";

// /dev/plimboot2 at /tmp/bootmnt for as long as this lives, unless unmounted earlier.
class BootPartition {
 public:
  BootPartition() = default;
  // A copy would unmount the same partition a second time.
  BootPartition(const BootPartition&) = delete;
  BootPartition& operator=(const BootPartition&) = delete;
  ~BootPartition() { Unmount(); }

  int Mount() {
    int rc = PLIMBoot2Mount();
    mounted_ = rc == 0;
    return rc;
  }
  int Unmount() {
    if (!mounted_) return 0;
    // Cleared before the call, so a failed unmount is not tried again by the destructor.
    mounted_ = false;
    return PLIMBoot2Umount();
  }

 private:
  bool mounted_ = false;
};

// lstat also finds a dangling link. Any lstat error counts as not there.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The strings are pointers into the run state, not copies, so later changes to its buffers show
// through them.
UPDT_BOOT_PATHS UPDTBootPaths(void) {
  const UPDT_RUN_STATE& state = UPDTRunState();
  UPDT_BOOT_PATHS paths{};
  paths.mount = BOOT_MOUNT_POINT;
  paths.volume = state.volume;
  paths.scratch = kScratchRecord;
  paths.sys_root = "/";
  paths.patch_dir = state.workdir[0] ? state.workdir : ".";
  paths.emmc_boot = state.emmc_boot;
  return paths;
}

int UPDTBootImageInstall(PLIM_BOOT_IMAGE* table, int count, int group_update, int small_update, int* rollback) {
  if (rollback) *rollback = 0;
  BootPartition boot;
  if (boot.Mount() != 0) {
    WLOG_ERR("fail to unlock boot partition");
    return UPDT_RC_BOOT_MEDIA;
  }
  UPDTProgressSet('P', 10);
  if (PLIMBootInitPatch(table, count) != 0) {
    WLOG_ERR("fail to initialize patch info");
    return UPDT_RC_BOOT_INIT;
  }
  UPDTProgressSet('P', 30);
  // The backup must precede the first install round, which overwrites the images it saves. A group
  // update takes none, and so never restores below.
  if (!group_update && PLIMBootBackupImages(table, count) != 0) {
    WLOG_ERR("failed to backup images");
    return UPDT_RC_BOOT_BACKUP;
  }
  UPDTProgressSet('P', 40);

  // A failed verification goes round again with the partition still mounted from the remount, and
  // installs all rows anew.
  for (int attempt = 0; attempt < UPDT_BOOT_INSTALL_ATTEMPTS; ++attempt) {
    if (PLIMBootInstallPatch(table, count, small_update) != 0) {
      WLOG_ERR("failed to install images");
      // Restoring needs the partition mounted, so it happens here, before the return unmounts it.
      if (!group_update) PLIMBootRestoreImages(table, count);
      return UPDT_RC_BOOT_INSTALL;
    }
    UPDTProgressSet('P', 60);
    if (small_update) break;  // a small update keeps the old record: nothing to verify against

    // Verify what a fresh mount reads back, not what the page cache still holds.
    boot.Unmount();
    sleep(UPDT_BOOT_VERIFY_PAUSE_SEC);
    if (boot.Mount() != 0) {
      WLOG_ERR("fail to unlock boot partition");
      return UPDT_RC_BOOT_MEDIA;
    }
    if (PLIMBootVerifyPatch(BOOT_MOUNT_POINT) == 0) break;

    WLOG_ERR("failed to verify images, retry %d", attempt);
    if (group_update) return UPDT_RC_BOOT_MEDIA;
    // With five attempts this is attempt 4. The images are not restored here: the caller learns
    // through rollback that it must do so.
    if (attempt == UPDT_BOOT_INSTALL_ATTEMPTS - 1) {
      if (rollback) *rollback = 1;
      return UPDT_RC_BOOT_MEDIA;
    }
  }

  UPDTProgressSet('P', 70);
  // The images are already verified, or need no verification, so a failed unmount is logged and
  // does not fail the install.
  if (boot.Unmount() != 0) WLOG_ERR("fail to lock boot partition");
  UPDTProgressSet('P', 80);
  return 0;
}

int UPDTBootFileRemove(const char* name) {
  if (!name) return -1;
  BootPartition boot;
  if (boot.Mount() != 0) {
    WLOG_ERR("Failed to mount boot partition");
    PLIMBoot2Umount();
    return -1;
  }
  std::string path = std::string(BOOT_MOUNT_POINT) + "/" + name;
  // A file already gone counts as removed; the destructor unmounts on this and the later returns.
  if (!Exists(path)) return 0;
  int rc = WLIBCProcExecl("/bin/rm", WLIB_FORK_COPY_FLAGS, "-f", path.c_str(), nullptr);
  if (rc == 0) return 0;
  WLOG_ERR("Failed to remove file:%s, Err[%d]", path.c_str(), rc);
  // Shifts the exit status to where a wait status holds it: 1 becomes 256. A negative result stays
  // -1.
  return rc < 0 ? -1 : rc << 8;
}

void UPDTRemoveStagedFilesIn(const char* volume) {
  if (!volume) return;
  static constexpr const char* kStaged[] = {"PlimUpgrade.tar", "PlimUpgrade.tar.gz", "PlimUpgradePackages",
                                            "PlimUpgradeIndexdb.txz", "PlimUpgradePlimhdpackImg.txz"};
  for (const char* name : kStaged) {
    std::string path = std::string(volume) + "/" + name;
    if (!Exists(path)) continue;
    // The one entry removed recursively, since unlink cannot remove a directory. A failure is
    // logged and the loop goes on to the next name.
    if (std::string(name) == "PlimUpgradePackages") {
      if (WLIBCProcExecQuiet("/bin/rm", "-rf", path.c_str(), nullptr, nullptr) != 0) {
        WLOG_ERR("remove %s fail [%m]", path.c_str());
      }
    } else if (unlink(path.c_str()) != 0) {
      WLOG_ERR("unlink %s fail [%m]", path.c_str());
    }
  }
}

void UPDTRemoveStagedFiles(void) { UPDTRemoveStagedFilesIn(UPDTRunState().volume); }
