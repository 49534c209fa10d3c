#include "boot_restore_images.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "boot_backup_record.h"
#include "boot_install.h"
#include "wlib/fs.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";
}

namespace {

// The copy's result as a wait status (exit status in bits 8..15), -1 when it did not end normally.
int CopyBack(const std::string& from, const std::string& to) { return WLIBCFileCopy(from.c_str(), to.c_str(), 0) << 8; }

}  // namespace

int PLIMBootRestoreImages(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count) {
  if (!paths || !table) return -1;
  std::string folder = std::string(paths->volume) + "/" + UPDT_BOOT_BACKUP_DIR;
  UPDT_BACKUP_RECORD record;
  bool complete = UPDTBackupRecordRead(folder, &record);
  int result = 0;
  for (int i = 0; i < count; ++i) {
    const PLIM_BOOT_IMAGE& row = table[i];
    if (!row.present) {
      WLOG_ERR("Skip restoring [%s]", row.name);
      continue;
    }
    WLOG_ERR("Restoring [%s]", row.name);
    std::string backup = folder + "/" + row.name;
    std::string target = std::string(paths->mount) + "/" + row.name;
    auto noted = record.find(row.name);
    bool saved = complete ? noted != record.end() && noted->second == UPDT_BACKUP_STATE::kSaved : true;
    bool absent = complete && noted != record.end() && noted->second == UPDT_BACKUP_STATE::kAbsent;
    int status;
    if (saved && access(backup.c_str(), F_OK) == 0) {
      status = CopyBack(backup, target);
      WLOG_ERR("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(), status);
    } else if (absent) {
      // The file is new in this patch. Already gone is as good as removed.
      status = unlink(target.c_str());
      if (status != 0 && errno == ENOENT) status = 0;
      WLOG_ERR("Removing file [%s], result[%d]", target.c_str(), status);
    } else {
      // No copy, and nothing says the partition was without the file: removing it could leave the
      // unit without a kernel or ramdisk, so it stays as it is.
      WLOG_ERR("no backup of [%s] and no record that it was absent: left on the partition", row.name);
      status = -1;
    }
    if (status != 0) {
      WLOG_ERR("Restore [%s] fail, remove it from plimboot", row.name);
      result = -1;
    }
  }
  return result;
}
