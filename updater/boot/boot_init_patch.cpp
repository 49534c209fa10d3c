#include "boot_init_patch.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";
}

int PLIMBootInitPatch(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count) {
  if (!paths || !table) return -1;
  for (int i = 0; i < count; ++i) {
    PLIM_BOOT_IMAGE& row = table[i];
    std::string patch_file = std::string(paths->patch_dir) + "/" + row.patch_name;
    struct stat st;
    if (stat(patch_file.c_str(), &st) == 0) {
      // A FIFO, a device or a directory would hang or break the copy, the selection of its checksum
      // lines or the verification: refused before anything on the partition changes.
      if (!S_ISREG(st.st_mode)) {
        WLOG_ERR("%s is not a regular file", row.patch_name);
        return -1;
      }
      row.present = 1;
      continue;
    }
    if (errno != ENOENT) {
      WLOG_OP_ERR("PLIMBootInitPatch", ": failed to stat file %s", row.patch_name);
      return -1;
    }
    row.present = 0;
    if (row.required) {
      WLOG_ERR("Lake of %s for upgrade", row.patch_name);
      return -1;
    }
    std::string on_partition = std::string(paths->mount) + "/" + row.patch_name;
    if (stat(on_partition.c_str(), &st) != 0 && errno != ENOENT) {
      WLOG_ERR("Failed to stat file %s", on_partition.c_str());
      return -1;
    }
  }
  return 0;
}
