// One install round: the patch's boot images and their checksum record prepared on the partition.
#pragma once

#include "boot_image_table.h"
#include "boot_paths.h"

/// Writes each present row's file to be copied as its temporary ".<name>.new" on the partition
/// (flushed) and, unless small_update, the partition's new checksum.plim the same way: the patch
/// record's lines for the copied rows, in table order. No live name changes; the removals and the
/// renames are the commit's (boot_commit.h).
/// 0; -1, or a version reader's result code when a version record cannot be read.
int PLIMBootInstallPatch(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count, int small_update);
