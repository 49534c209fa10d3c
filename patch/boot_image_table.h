// The boot image table: which patch files go onto the boot image partition, and how.
#pragma once

#include "patch_files.h"

/// One row. name is the file's name on the boot partition, in the backup folder and the checksum
/// lines' selection key; patch_name is the file in the patch directory (row 3 spells it "vender").
struct PLIM_BOOT_IMAGE {
  const char* name;
  const char* patch_name;
  int required;  // 1: the patch must carry the file
  int present;   // 1: the patch carries it (set by PLIMBootInitPatch)
};

#define PLIM_BOOT_IMAGE_COUNT 8
#define PLIM_BOOT_CHECKSUM_NAME WLIB_CHECKSUM_RECORD

/// What the install does with a present row.
enum PLIM_BOOT_IMAGE_ACTION {
  PLIM_BOOT_ACTION_COPY = 0,    // copy onto the partition, take over its checksum lines
  PLIM_BOOT_ACTION_REMOVE = 1,  // remove the name from the partition
  PLIM_BOOT_ACTION_RECORD = 2,  // the checksum record itself: replaced by the lines taken over
};

/// The compiled-in table, in install order.
const PLIM_BOOT_IMAGE* PLIMBootImageTable(void);

/// Copies the compiled-in table into table (at most count rows, present cleared). The rows copied.
int PLIMBootImageTableCopy(PLIM_BOOT_IMAGE* table, int count);

/// The install's action for row; "hda1.tgz" is copied only on models that boot from eMMC.
PLIM_BOOT_IMAGE_ACTION PLIMBootImageAction(const PLIM_BOOT_IMAGE* row, int emmc_boot);
