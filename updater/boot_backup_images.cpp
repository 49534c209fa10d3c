#include <unistd.h>

#include <string>

#include "boot_install.h"
#include "wlib/log.h"
#include "wlib/proc.h"

namespace { constexpr const char kWlibModule[] = "updater"; }

int PLIMBootBackupImagesAt(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count) {
  if (!paths || !table) return -1;
  std::string backup = std::string(paths->volume) + "/" + UPDT_BOOT_BACKUP_DIR;
  if (WLIBCProcExecl("/bin/mkdir", WLIB_FORK_COPY_FLAGS, "-p", backup.c_str(), nullptr) != 0) {
    WLOG_ERR("fail to create %s.", UPDT_BOOT_BACKUP_DIR);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    const PLIM_BOOT_IMAGE& row = table[i];
    if (!row.present) continue;
    std::string source = std::string(paths->mount) + "/" + row.name;
    if (WLIBCProcExecl("/bin/cp", WLIB_FORK_COPY_FLAGS, "-f", source.c_str(), backup.c_str(),
                       nullptr) == 0) {
      continue;
    }
    if (row.required) {
      WLOG_ERR("fail to backup images. cp -f %s %s", source.c_str(), backup.c_str());
      return -1;
    }
    // A file new in this patch is not on the partition yet: it simply has no backup. Neither a cut
    // copy nor an earlier run's file may stand in for it, or the restore would put that back.
    unlink((backup + "/" + row.name).c_str());
  }
  return 0;
}

int PLIMBootBackupImages(PLIM_BOOT_IMAGE* table, int count) {
  UPDT_BOOT_PATHS paths = UPDTBootPaths();
  return PLIMBootBackupImagesAt(&paths, table, count);
}
