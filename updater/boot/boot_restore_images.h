// The rollback's copy back of the backed-up boot images.
#pragma once

#include "boot_image_table.h"
#include "boot_paths.h"

/// Puts the backup of each present row back onto the partition, or removes the row's file when it
/// has no backup. A file already absent counts as restored. 0, or -1 when any row failed.
int PLIMBootRestoreImages(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count);
