// The soft form of the data-volume check: a volume without room is told to the user, not refused.
#include <cstdio>

#include "soft_check.h"
#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib/strlist.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr const char kTag[] = "CheckPackageSizeFullVolume";
constexpr int kVolumeListSize = 1024;
// The need is twice the patch's packageextractsize, compared in KiB. With a packageextractsize of
// 500000 the need is 1000000, and a volume passes from 1000001 KiB free; exactly 1000000 is not
// enough.
constexpr uint64_t kPackageFactor = 2;

struct List {
  WLIBStrList* list;
  ~List() { WLIBCListFree(list); }
};

// 0 when an internal volume has more than need KiB free or no internal volume is listed.
// Writes nothing: the soft check only informs.
int HasRoom(const WLIBStrList* volumes, uint64_t need, uint64_t (*avail)(const char* path)) {
  int count = volumes->count;
  int external = 0;
  for (int i = 0; i < count; ++i) {
    const char* path = WLIBCListGet(volumes, i);
    WLIB_VOLUME_ID id = {};
    // A missing entry or a path that does not parse is counted with the external volumes, so it
    // can neither satisfy the check nor make it fail.
    if (!path || WLIBCVolumePathParse(path, &id) != 1 || id.kind != WLIB_VOLUME_INTERNAL) {
      ++external;
      continue;
    }
    if ((avail(path) >> 10) > need) {
      WLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", kTag, count, external);
      return 0;
    }
  }
  // This also holds for an empty list, where both counts are 0.
  if (external == count) return 0;
  WLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", kTag, count, external);
  return -1;
}

int VolumeCheck(const char* mounts_path, uint64_t (*avail)(const char* path), uint64_t need) {
  List volumes{WLIBCListAlloc(kVolumeListSize)};
  // The result starts as a failure, so a list that cannot be allocated or filled ends like a
  // volume without room.
  int ret = -1;
  if (volumes.list) {
    WLIB_FS_FILTER filter = {"/volume", WLIB_FS_FILTER_RW};
    if (WLIBCFSPathEnumFrom(mounts_path, &filter, &volumes.list) != 0) {
      WLOG_ERR("Failed to enumerate file system path, errno=%d \n", WLIBCErrorGetCode());
    } else {
      ret = HasRoom(volumes.list, need, avail);
    }
  }
  WLOG_ERR("%s, err=%d", kTag, ret);
  return ret;
}
}  // namespace

// Returns 0 with an empty section when the check passes, otherwise -1 with the text for the user
// in section. A null patch skips the volume check and gives the text too. The mounts path and the
// free-space function are parameters, so the check can run on made-up volumes.
int CheckPackageSizeFullVolumeIn(const char* mounts_path, uint64_t (*avail)(const char* path),
                                 const UPDT_PATCH_INFO* patch, const char* strings_path, char* section,
                                 size_t size) {
  // Without a buffer there is nowhere to put the text, so no volume is looked at.
  if (!section || size == 0) return -1;
  section[0] = '\0';
  uint64_t need = kPackageFactor * static_cast<uint64_t>(patch ? patch->packageextractsize : 0);
  if (patch && VolumeCheck(mounts_path, avail, need) == 0) return 0;
  char desc[UPDT_SOFT_TEXT_SIZE];
  UPDTSoftCheckText(strings_path, "full_volume_desc", desc);
  snprintf(section, size, "%s<br>", desc);
  return -1;
}

int CheckPackageSizeFullVolume(const UPDT_PATCH_INFO* patch, const char* strings_path, char* section,
                               size_t size) {
  return CheckPackageSizeFullVolumeIn(WLIB_MOUNTS_PATH, WLIBCFSGetAvailSize, patch, strings_path, section, size);
}
