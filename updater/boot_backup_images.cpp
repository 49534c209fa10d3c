#include "boot_backup_images.h"

#include <sys/stat.h>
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

bool Absent(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Backs up one row into backup and notes what it found in record. false only for a required row
// that could not be backed up.
bool BackUpRow(const UPDT_BOOT_PATHS& paths, const PLIM_BOOT_IMAGE& row, const std::string& backup,
               UPDT_BACKUP_RECORD* record) {
  std::string source = std::string(paths.mount) + "/" + row.name;
  std::string copy = backup + "/" + row.name;
  if (!Absent(source) && WLIBCFileCopy(source.c_str(), backup.c_str(), 0) == 0) {
    (*record)[row.name] = UPDT_BACKUP_STATE::kSaved;
    return true;
  }
  if (row.required) {
    WLOG_ERR("fail to backup images. cp -f %s %s", source.c_str(), backup.c_str());
    return false;
  }
  // Neither a cut copy nor an earlier run's file may stand in for the row, or the restore would put
  // that back. Only a file known to be absent may be removed again by the restore.
  unlink(copy.c_str());
  if (Absent(source)) (*record)[row.name] = UPDT_BACKUP_STATE::kAbsent;
  return true;
}

}  // namespace

int PLIMBootBackupImages(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count) {
  if (!paths || !table) return -1;
  std::string backup = std::string(paths->volume) + "/" + UPDT_BOOT_BACKUP_DIR;
  if (WLIBCFileMkdirP(backup.c_str()) != 0) {
    WLOG_ERR("fail to create %s.", UPDT_BOOT_BACKUP_DIR);
    return -1;
  }
  // A complete backup left by a run that was interrupted holds the images from before that run; the
  // partition may hold its torn install now. It is kept as it is, and only rows it does not cover
  // (untouched by that run) are added.
  UPDT_BACKUP_RECORD record;
  bool kept = UPDTBackupRecordRead(backup, &record);
  if (kept) WLOG_ERR("keeping the complete backup in %s left by an interrupted run", backup.c_str());
  bool added = false;
  for (int i = 0; i < count; ++i) {
    const PLIM_BOOT_IMAGE& row = table[i];
    if (!row.present || record.contains(row.name)) continue;
    if (!BackUpRow(*paths, row, backup, &record)) return -1;
    added = true;
  }
  if ((added || !kept) && !UPDTBackupRecordCommit(backup, record)) {
    WLOG_ERR("fail to backup images. %s", backup.c_str());
    return -1;
  }
  return 0;
}
