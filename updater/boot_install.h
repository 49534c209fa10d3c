// The boot image install: backup of the boot image partition's files to the data volume, install of
// the patch's boot images with a filtered checksum record, verification rounds and restore; plus the
// small helpers the update flow uses around it.
#pragma once

#include "boot_image_table.h"

// Results of the boot image install (the update flow's status values).
#define UPDT_RC_BOOT_BACKUP 15   // the current images could not be backed up
#define UPDT_RC_BOOT_INSTALL 16  // the install failed (the backup was put back, unless group update)
#define UPDT_RC_BOOT_INIT 19     // a required patch file is missing
#define UPDT_RC_BOOT_MEDIA 21    // the partition cannot be mounted, or the images never verified

#define UPDT_BOOT_BACKUP_DIR "plimb@ckup"
#define UPDT_BOOT_INSTALL_ATTEMPTS 5
#define UPDT_BOOT_VERIFY_PAUSE_SEC 5

/// Where the boot image operations work. UPDTBootPaths() gives those of this run.
struct UPDT_BOOT_PATHS {
  const char* mount;      // the mounted boot image partition
  const char* volume;     // the data volume holding the backup folder
  const char* scratch;    // the checksum record being assembled for the partition
  const char* sys_root;   // root of the installed system's version record
  const char* patch_dir;  // the patch directory, also the working directory
  int emmc_boot;          // the model boots from eMMC ("hda1.tgz" is installed, not removed)
};

/// /tmp/bootmnt, the run state's volume, /tmp/checksum.plim.tmp, "/", the run state's working
/// directory (or "."), the run state's eMMC-boot flag.
UPDT_BOOT_PATHS UPDTBootPaths(void);

/// Marks each row present when the patch directory holds its patch file.
/// 0; -1 when a required file is missing or a file's status cannot be read.
int PLIMBootInitPatch(PLIM_BOOT_IMAGE* table, int count);

/// Copies the partition's file of each present row into <volume>/plimb@ckup. A row whose copy fails
/// is skipped unless it is required. 0, or -1.
int PLIMBootBackupImages(PLIM_BOOT_IMAGE* table, int count);

/// Copies or removes each present row's file on the partition and, unless small_update, replaces the
/// partition's checksum.plim by the patch record's lines for the copied rows, in table order.
/// 0; -1, or a version reader's result code when a version record cannot be read.
int PLIMBootInstallPatch(PLIM_BOOT_IMAGE* table, int count, int small_update);

/// Puts the backup of each present row back onto the partition, or removes the row's file when it
/// has no backup. A file already absent counts as restored. 0, or -1 when any row failed.
int PLIMBootRestoreImages(PLIM_BOOT_IMAGE* table, int count);

/// The install sequence: mount /dev/plimboot2, init, backup (not in a group update), then up to five
/// rounds of install, remount and verification (one round in a group update, none after a small
/// update's install). Writes progress P 10, 30, 40, 60 per round, 70 and 80 and leaves the partition
/// unmounted. 0, or 15, 16, 19 or 21. *rollback (may be null) is set to 1 only when every
/// verification round failed outside a group update: the flow must then restore the backup.
int UPDTBootImageInstall(PLIM_BOOT_IMAGE* table, int count, int group_update, int small_update, int* rollback);

/// Removes name from the boot image partition (mounting and unmounting it).
/// -1 when the partition cannot be mounted; otherwise 0 or the removal's non-zero wait status.
int UPDTBootFileRemove(const char* name);

/// Removes the archives the staging step left on the run state's volume. Failures are logged only.
void UPDTRemoveStagedFiles(void);

// Internal forms with the paths given, for tests.
int PLIMBootInitPatchAt(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count);
int PLIMBootBackupImagesAt(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count);
int PLIMBootInstallPatchAt(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count, int small_update);
int PLIMBootRestoreImagesAt(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count);
void UPDTRemoveStagedFilesIn(const char* volume);
