// The soft form of the data-volume check: a volume without room is told to the user, not refused.
#include "space_check_full_volume.h"

#include <cstdio>

#include "soft_check.h"
#include "space_check.h"
#include "wlib/fs.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr const char kTag[] = "CheckPackageSizeFullVolume";
}  // namespace

int CheckPackageSizeFullVolumeIn(const char* mounts_path, uint64_t (*avail)(const char* path),
                                 const UPDT_PATCH_INFO* patch, const char* strings_path, char* section, size_t size) {
  if (!section || size == 0) return -1;
  section[0] = '\0';
  // No message file: the soft check only informs.
  if (patch && UPDTVolumeCheck(kTag, mounts_path, UPDTVolumeNeed(patch->packageextractsize), avail, nullptr) == 0)
    return 0;
  char desc[UPDT_SOFT_TEXT_SIZE];
  UPDTSoftCheckText(strings_path, "full_volume_desc", desc);
  snprintf(section, size, "%s<br>", desc);
  return -1;
}

int CheckPackageSizeFullVolume(const UPDT_PATCH_INFO* patch, const char* strings_path, char* section, size_t size) {
  return CheckPackageSizeFullVolumeIn(WLIB_MOUNTS_PATH, WLIBCFSGetAvailSize, patch, strings_path, section, size);
}
