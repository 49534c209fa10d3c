#include "boot_restore_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "boot_backup_folder.h"
#include "boot_backup_record.h"
#include "boot_commit.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "updater";
}

namespace {

enum class Action { kRemove, kRestore, kLeave };

struct Step {
  const PLIM_BOOT_IMAGE* row;
  Action action;
  off_t growth;  // the copy's size less the installed file's: restores that shrink go first
};

off_t SizeAt(int dirfd, const char* name) {
  struct stat st;
  return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_size : 0;
}

// Removals first (they only give room), then the restores that shrink before those that grow.
std::vector<Step> Plan(int boot, int folder, bool complete, const UPDT_BACKUP_RECORD& record,
                       const PLIM_BOOT_IMAGE* table, int count) {
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) {
    const PLIM_BOOT_IMAGE& row = table[i];
    if (!row.present) {
      WLOG_ERR("Skip restoring [%s]", row.name);
      continue;
    }
    auto noted = record.find(row.name);
    if (!complete || noted == record.end()) {
      steps.push_back({&row, Action::kLeave, 0});
    } else if (noted->second.state == UPDT_BACKUP_STATE::kAbsent) {
      steps.push_back({&row, Action::kRemove, 0});
    } else {
      steps.push_back({&row, Action::kRestore, SizeAt(folder, row.name) - SizeAt(boot, row.name)});
    }
  }
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) {
    if (a.action != b.action) return a.action < b.action;
    return a.action == Action::kRestore && a.growth < b.growth;
  });
  return steps;
}

// The installed file already is the backed-up image: nothing to write.
bool AlreadyRestored(int boot, const char* name, const UPDTDigest& digest) {
  wlib::Fd live(openat(boot, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (live.fd < 0 || fstat(live.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  UPDTDigest now;
  return UPDTBackupDigest(name, live.fd, &now) && now == digest;
}

// Makes the room the copy needs: beside the installed file when there is room for both, else in
// place of it (removed first). false, the installed file left as it is, when neither has room.
bool MakeRoom(int boot, const UPDT_BOOT_PATHS& paths, const char* name, off_t size) {
  UPDT_BOOT_ROOM room;
  if (!UPDTBootRoomFor(boot, size, &room)) {
    WLOG_ERR("failed to read the free space of %s [%m]", paths.mount);
    return false;
  }
  if (room.free >= room.needed) return true;
  struct stat st;
  uint64_t held = 0;
  if (fstatat(boot, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    held = static_cast<uint64_t>(st.st_blocks) * 512 / room.block;
  }
  if (room.free + held < room.needed) {
    WLOG_ERR("no room on %s to restore [%s]: %llu blocks needed, %llu free; the installed file stays", paths.mount,
             name, static_cast<unsigned long long>(room.needed), static_cast<unsigned long long>(room.free));
    return false;
  }
  WLOG_ERR("no room on %s for [%s] beside the installed one: removing that first", paths.mount, name);
  if (unlinkat(boot, name, 0) != 0 || fsync(boot) != 0) {
    WLOG_ERR("failed to remove %s/%s [%m]", paths.mount, name);
    return false;
  }
  return true;
}

// Puts the copy of row back whole, after checking it is the image the backup recorded; 0, or -1
// with the installed file whole (the old image or the new one).
int RestoreRow(int boot, int folder, const UPDT_BOOT_PATHS& paths, const char* name, const UPDTDigest& digest) {
  std::string from = UPDTBackupFolderPath(paths.volume) + "/" + name;
  std::string to = std::string(paths.mount) + "/" + name;
  wlib::Fd copy(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  UPDTDigest found;
  if (copy.fd < 0 || !UPDTBackupDigest(name, copy.fd, &found)) {
    WLOG_ERR("no usable backup copy of [%s]", name);
    return -1;
  }
  if (found != digest) {
    WLOG_ERR("the backup copy of [%s] is not the image that was backed up: not restored", name);
    return -1;
  }
  if (AlreadyRestored(boot, name, digest)) {
    WLOG_ERR("[%s] already holds the backed-up image", to.c_str());
    return 0;
  }
  struct stat st;
  if (fstat(copy.fd, &st) != 0 || lseek(copy.fd, 0, SEEK_SET) != 0 || !MakeRoom(boot, paths, name, st.st_size)) {
    return -1;
  }
  int status = WLIBCFileReplaceAt(boot, name, st.st_mode & 0777, WLIBCFileWriteFromFd, &copy.fd) << 8;
  WLOG_ERR("Copying file [%s] as [%s], result[%d]", from.c_str(), to.c_str(), status);
  return status;
}

int RemoveRow(int boot, const UPDT_BOOT_PATHS& paths, const char* name) {
  // The file is new in this patch. Already gone is as good as removed.
  int status = unlinkat(boot, name, 0);
  if (status != 0 && errno == ENOENT) status = 0;
  WLOG_ERR("Removing file [%s/%s], result[%d]", paths.mount, name, status);
  return status;
}

}  // namespace

int PLIMBootRestoreImages(const UPDT_BOOT_PATHS* paths, PLIM_BOOT_IMAGE* table, int count) {
  if (!paths || !table) return -1;
  wlib::Fd boot(open(paths->mount, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (boot.fd < 0) {
    WLOG_ERR("failed to open %s [%m]", paths->mount);
    return -1;
  }
  wlib::Fd folder = UPDTBackupFolderOpen(paths->volume);
  UPDT_BACKUP_RECORD record;
  bool complete = folder.fd >= 0 && UPDTBackupRecordRead(folder.fd, &record);
  if (!complete) {
    WLOG_ERR("no complete backup in %s: no image can be restored", UPDTBackupFolderPath(paths->volume).c_str());
  }
  // What an interrupted restore or commit left half done only takes room.
  UPDTBootLeftoversRemove(paths->mount, "the rollback puts the old images back");
  int result = 0;
  for (const Step& step : Plan(boot.fd, folder.fd, complete, record, table, count)) {
    const char* name = step.row->name;
    WLOG_ERR("Restoring [%s]", name);
    int status;
    if (step.action == Action::kRestore) {
      status = RestoreRow(boot.fd, folder.fd, *paths, name, record.at(name).digest);
    } else if (step.action == Action::kRemove) {
      status = RemoveRow(boot.fd, *paths, name);
    } else {
      // No copy, and nothing says the partition was without the file: removing it could leave the
      // unit without a kernel or ramdisk, so it stays as it is.
      WLOG_ERR("no backup of [%s] and no record that it was absent: left on the partition", name);
      status = -1;
    }
    if (status != 0) {
      WLOG_ERR("Restore [%s] fail, remove it from plimboot", name);
      result = -1;
    }
  }
  return result;
}
