// Which boot images the patch brings: the install's first step.
#pragma once

#include "boot_image_table.h"
#include "boot_paths.h"

/// Marks each row present when the patch directory holds its patch file.
/// 0; -1 when a required file is missing or a file's status cannot be read.
int PLIMBootInitPatch(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count);
