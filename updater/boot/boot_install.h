// The boot image install: backup of the boot image partition's files to the data volume, install of
// the patch's boot images with a filtered checksum record and verification rounds; the restore the run's
// rollback does from the backup; plus the small helpers the update flow uses around them.
#pragma once

#include "boot_backup_folder.h"
#include "boot_backup_images.h"
#include "boot_image_table.h"
#include "boot_init_patch.h"
#include "boot_install_patch.h"
#include "boot_paths.h"
#include "boot_restore_images.h"
#include "result_codes.h"
#include "run_state.h"
#include "wlib/boot_mount.h"

#define UPDT_BOOT_INSTALL_ATTEMPTS 5
#define UPDT_BOOT_VERIFY_PAUSE_SEC 5

/// /tmp/bootmnt, the run's volume, /tmp/checksum.plim.tmp, "/", patch_dir (the patch directory, which
/// must outlive the paths; null: "."), the run's eMMC-boot flag.
UPDT_BOOT_PATHS UPDTBootPaths(const UPDT_RUN_STATE& run, const char* patch_dir);

/// What the run must undo after a step fails.
enum class UPDT_UNDO {
  kNothing,     // the live images never changed and nothing waits on the partition
  kBootImages,  // a failed install round: the partition, still mounted, goes back as the backup holds
                // it; nothing else was done yet, and the backup folder stays
  kAll,         // the whole rollback: the images restored, the staging taken back, the backup folder
                // removed (a group update only discards what it prepared)
};

/// The install sequence: mount /dev/plimboot2 through boot, init, backup (not in a group update), then
/// up to five rounds of install, remount and verification (one round in a group update, none after a
/// small update's install). Writes progress P 10, 30, 40, 60 per round, 70 and 80. 0, or 15, 16, 19 or
/// 21. *undo (may be null) tells what the run must undo: kBootImages after a failed install round
/// outside a group update (status 16), with the partition left mounted for the restore; kAll when
/// every verification round failed outside a group update; else kNothing. The partition is unmounted
/// on every other end.
int UPDTBootImageInstall(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count, int group_update,
                         int small_update, wlib::BootMount& boot, UPDT_UNDO* undo);

/// Removes name from the boot image partition (mounting and unmounting it).
/// -1 when the partition cannot be mounted; otherwise 0 or the removal's non-zero wait status.
int UPDTBootFileRemove(const char* name);
