// The backup of the boot partition's files on the data volume, with its record.
#pragma once

#include "boot_image_table.h"
#include "boot_paths.h"

/// Copies the partition's file of each present row into <volume>/plimb@ckup. A row whose copy fails
/// is skipped unless it is required. 0, or -1.
int PLIMBootBackupImages(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count);
