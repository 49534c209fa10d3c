/*
 * Opens, makes and removes the backup folder on the data volume, accepting only a real directory
 * that passes one ownership and mode check. The check runs on the open descriptor that callers
 * then receive, so renaming the folder later does not change what they work in. Opening alters
 * nothing, making moves a foreign entry out of the way, and removal leaves such an entry in place.
 */
#include "boot_backup_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "boot_install.h"
#include "wlib/fs.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr int kAsideAttempts = 100;

wlib::Fd OpenVolume(const char* volume) {
  wlib::Fd fd(open(volume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) WLOG_ERR("failed to open the volume %s [%m]", volume);
  return fd;
}

// The folder's name in the volume, never followed; fd -1 (errno) when it is no directory.
wlib::Fd OpenFolderAt(int volume) {
  return wlib::Fd(openat(volume, UPDT_BOOT_BACKUP_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Renames what stands at the folder's name to a name nobody uses yet.
bool MoveAside(int volume, const char* volume_path) {
  for (int i = 0; i < kAsideAttempts; ++i) {
    char aside[64];
    snprintf(aside, sizeof aside, "%s.aside-%ld-%d-%d", UPDT_BOOT_BACKUP_DIR, static_cast<long>(time(nullptr)),
             static_cast<int>(getpid()), i);
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting; the next try then differs in its
    // last number, from 0 up to 99.
    if (renameat2(volume, UPDT_BOOT_BACKUP_DIR, volume, aside, RENAME_NOREPLACE) == 0) {
      WLOG_ERR("%s/%s is not the update's own: moved aside to %s", volume_path, UPDT_BOOT_BACKUP_DIR, aside);
      return true;
    }
    if (errno != EEXIST) break;
  }
  WLOG_ERR("failed to move aside %s/%s [%m]", volume_path, UPDT_BOOT_BACKUP_DIR);
  return false;
}

}  // namespace

// Only write bits for others disqualify: mode 0755 passes, 0775 does not.
bool UPDTBackupFolderOurs(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

wlib::Fd UPDTBackupFolderOpen(const char* volume) {
  wlib::Fd vol = OpenVolume(volume);
  if (vol.fd < 0) return wlib::Fd();
  wlib::Fd folder = OpenFolderAt(vol.fd);
  if (folder.fd < 0) {
    // No folder simply means no backup, so ENOENT is not logged.
    if (errno != ENOENT) WLOG_ERR("%s/%s is not a folder of the update's [%m]", volume, UPDT_BOOT_BACKUP_DIR);
    return wlib::Fd();
  }
  if (!UPDTBackupFolderOurs(folder.fd)) {
    WLOG_ERR("%s/%s is not the update's own folder: not used", volume, UPDT_BOOT_BACKUP_DIR);
    return wlib::Fd();
  }
  return folder;
}

wlib::Fd UPDTBackupFolderMake(const char* volume) {
  wlib::Fd vol = OpenVolume(volume);
  if (vol.fd < 0) return wlib::Fd();
  wlib::Fd folder = OpenFolderAt(vol.fd);
  if (folder.fd >= 0 && UPDTBackupFolderOurs(folder.fd)) return folder;
  struct stat st;
  // Reached by a symlink, a plain file or a directory that failed the check; a free name skips the
  // move.
  if (fstatat(vol.fd, UPDT_BOOT_BACKUP_DIR, &st, AT_SYMLINK_NOFOLLOW) == 0 && !MoveAside(vol.fd, volume)) {
    return wlib::Fd();
  }
  // If the name was taken again meanwhile, this fails rather than adopting the entry. The umask
  // can only clear bits of 0700, never add group or other write.
  if (mkdirat(vol.fd, UPDT_BOOT_BACKUP_DIR, 0700) != 0) {
    WLOG_ERR("failed to make %s/%s [%m]", volume, UPDT_BOOT_BACKUP_DIR);
    return wlib::Fd();
  }
  folder = OpenFolderAt(vol.fd);
  // Made a moment ago, yet a name in a shared directory: it is checked like any other.
  if (folder.fd < 0 || !UPDTBackupFolderOurs(folder.fd)) {
    WLOG_ERR("%s/%s changed as it was made", volume, UPDT_BOOT_BACKUP_DIR);
    return wlib::Fd();
  }
  return folder;
}

int UPDTBackupFolderRemove(const char* volume) {
  wlib::Fd vol(open(volume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A volume that does not exist holds nothing to remove, which counts as success.
  if (vol.fd < 0) return errno == ENOENT ? 0 : 1;
  wlib::Fd folder = OpenFolderAt(vol.fd);
  struct stat st;
  // A failed open alone may mean a symlink or file, so the name itself is looked up before it
  // counts as gone.
  if (folder.fd < 0 && fstatat(vol.fd, UPDT_BOOT_BACKUP_DIR, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (folder.fd < 0 || !UPDTBackupFolderOurs(folder.fd)) {
    WLOG_ERR("%s/%s is not the update's own folder: left as it is", volume, UPDT_BOOT_BACKUP_DIR);
    return 0;
  }
  return WLIBCFileRemoveAt(vol.fd, UPDT_BOOT_BACKUP_DIR, 1);
}
