// The boot image install: backup of the boot image partition's files to the data volume, install of
// the patch's boot images with a filtered checksum record, verification rounds and restore; plus the
// small helpers the update flow uses around it.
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

#define UPDT_BOOT_INSTALL_ATTEMPTS 5
#define UPDT_BOOT_VERIFY_PAUSE_SEC 5

/// /tmp/bootmnt, the run's volume, /tmp/checksum.plim.tmp, "/", patch_dir (the patch directory, which
/// must outlive the paths; null: "."), the run's eMMC-boot flag.
UPDT_BOOT_PATHS UPDTBootPaths(const UPDT_RUN_STATE& run, const char* patch_dir);

/// The install sequence: mount /dev/plimboot2, init, backup (not in a group update), then up to five
/// rounds of install, remount and verification (one round in a group update, none after a small
/// update's install). Writes progress P 10, 30, 40, 60 per round, 70 and 80 and leaves the partition
/// unmounted. 0, or 15, 16, 19, 21, or 73 when the restore after a failed install could not put every
/// image back. *rollback (may be null) is set to 1 only when every
/// verification round failed outside a group update: the flow must then restore the backup.
int UPDTBootImageInstall(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count, int group_update,
                         int small_update, int* rollback);

/// Removes name from the boot image partition (mounting and unmounting it).
/// -1 when the partition cannot be mounted; otherwise 0 or the removal's non-zero wait status.
int UPDTBootFileRemove(const char* name);
