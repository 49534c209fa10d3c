#include "boot_backup_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "boot_backup_folder.h"
#include "boot_backup_record.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "updater";
}

namespace {

// Copies the partition's file name (open at source) into the folder with its digest in *entry.
bool SaveCopy(const char* name, int source, int folder, UPDT_BACKUP_ENTRY* entry) {
  entry->state = UPDT_BACKUP_STATE::kSaved;
  struct stat st;
  return fstat(source, &st) == 0 && UPDTBackupDigest(name, source, &entry->digest) && lseek(source, 0, SEEK_SET) == 0 &&
         WLIBCFileReplaceAt(folder, name, st.st_mode & 0777, WLIBCFileWriteFromFd, &source) == 0;
}

// Backs up one row into the folder and notes what it found in record. false only for a required row
// that could not be backed up.
bool BackUpRow(const UPDT_BOOT_PATHS& paths, int boot, const PLIM_BOOT_IMAGE& row, int folder,
               UPDT_BACKUP_RECORD* record) {
  // A link at an image's name is nothing the boot loader may be given, nor anything to back up or to
  // restore through: the install stops before it writes.
  struct stat st;
  if (fstatat(boot, row.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    WLOG_ERR("%s/%s is a symbolic link: the images are not backed up", paths.mount, row.name);
    return false;
  }
  wlib::Fd source(openat(boot, row.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  bool absent = source.fd < 0 && errno == ENOENT;
  UPDT_BACKUP_ENTRY entry;
  if (source.fd >= 0 && SaveCopy(row.name, source.fd, folder, &entry)) {
    (*record)[row.name] = entry;
    return true;
  }
  if (row.required) {
    WLOG_ERR("fail to backup images. cp -f %s/%s %s", paths.mount, row.name,
             UPDTBackupFolderPath(paths.volume).c_str());
    return false;
  }
  // Neither a cut copy nor an earlier run's file may stand in for the row, or the restore would put
  // that back. Only a file known to be absent may be removed again by the restore.
  WLIBCFileRemoveAt(folder, row.name, 1);
  if (absent) (*record)[row.name] = UPDT_BACKUP_ENTRY{};
  return true;
}

}  // namespace

int PLIMBootBackupImages(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count) {
  if (!paths || !table) return -1;
  wlib::Fd folder = UPDTBackupFolderMake(paths->volume);
  if (folder.fd < 0) {
    WLOG_ERR("fail to create %s.", UPDT_BOOT_BACKUP_DIR);
    return -1;
  }
  wlib::Fd boot(open(paths->mount, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (boot.fd < 0) {
    WLOG_ERR("failed to open %s [%m]", paths->mount);
    return -1;
  }
  // A complete backup left by a run that was interrupted holds the images from before that run; the
  // partition may hold its torn install now. It is kept as it is, and only rows it does not cover
  // (untouched by that run) are added.
  UPDT_BACKUP_RECORD record;
  bool kept = UPDTBackupRecordRead(folder.fd, &record);
  if (kept) {
    WLOG_ERR("keeping the complete backup in %s left by an interrupted run",
             UPDTBackupFolderPath(paths->volume).c_str());
  }
  bool added = false;
  for (int i = 0; i < count; ++i) {
    const PLIM_BOOT_IMAGE& row = table[i];
    if (!row.present || record.contains(row.name)) continue;
    if (!BackUpRow(*paths, boot.fd, row, folder.fd, &record)) return -1;
    added = true;
  }
  if ((added || !kept) && !UPDTBackupRecordCommit(folder.fd, record)) {
    WLOG_ERR("fail to backup images. %s", UPDTBackupFolderPath(paths->volume).c_str());
    return -1;
  }
  return 0;
}
