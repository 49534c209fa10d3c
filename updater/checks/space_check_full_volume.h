// The volume part of the soft check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "version_info.h"

/// The volume part of the soft check: section is left empty when an internal data volume has more
/// than twice the patch's packageextractsize free (or none is listed), and otherwise receives
/// full_volume_desc of the strings file and "<br>". 0 when there is room, -1 when section was filled.
int CheckPackageSizeFullVolume(const UPDT_PATCH_INFO* patch, const char* strings_path, char* section, size_t size);

/// CheckPackageSizeFullVolume over the given mount table and free-space query.
int CheckPackageSizeFullVolumeIn(const char* mounts_path, uint64_t (*avail)(const char* path),
                                 const UPDT_PATCH_INFO* patch, const char* strings_path, char* section, size_t size);
