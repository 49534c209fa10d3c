// One install round: the patch's boot images and their checksum record onto the partition.
#pragma once

#include "boot_image_table.h"
#include "boot_paths.h"

/// Copies or removes each present row's file on the partition and, unless small_update, replaces the
/// partition's checksum.plim by the patch record's lines for the copied rows, in table order.
/// 0; -1, or a version reader's result code when a version record cannot be read.
int PLIMBootInstallPatch(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count, int small_update);
