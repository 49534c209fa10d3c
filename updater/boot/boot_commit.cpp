#include "boot_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wlib/checksum.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "updater";

wlib::Fd OpenMount(const char* mount) {
  wlib::Fd fd(open(mount, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) WLOG_ERR("failed to open %s [%m]", mount);
  return fd;
}

// Whether the install writes row (a copy, or the checksum record) and the commit renames it.
bool Prepared(const PLIM_BOOT_IMAGE& row, int emmc_boot, int small_update) {
  if (!row.present) return false;
  PLIM_BOOT_IMAGE_ACTION action = PLIMBootImageAction(&row, emmc_boot);
  return action == PLIM_BOOT_ACTION_COPY || (action == PLIM_BOOT_ACTION_RECORD && !small_update);
}

void RemoveLeftover(int boot, const char* mount, const char* name, const char* why) {
  if (unlinkat(boot, name, 0) == 0) {
    WLOG_ERR("removed %s/%s: %s", mount, name, why);
  } else if (errno != ENOENT) {
    WLOG_ERR("failed to remove %s/%s [%m]", mount, name);
  }
}

off_t SizeOf(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? st.st_size : 0;
}
}  // namespace

void UPDTBootLeftoversRemove(const char* mount, const char* why) {
  wlib::Fd boot = OpenMount(mount);
  if (boot.fd < 0) return;
  const PLIM_BOOT_IMAGE* table = PLIMBootImageTable();
  for (int i = 0; i < PLIM_BOOT_IMAGE_COUNT; ++i) {
    for (const char* name : {table[i].name, table[i].patch_name}) {
      char temp[256];
      if (WLIBCFilePreparedName(name, temp, sizeof temp) == 0) RemoveLeftover(boot.fd, mount, temp, why);
    }
  }
  RemoveLeftover(boot.fd, mount, UPDT_BOOT_COMMIT_MARKER, why);
}

bool UPDTBootRoomFor(int fd, off_t size, UPDT_BOOT_ROOM* room) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  room->block = fs.f_frsize > 0 ? static_cast<uint64_t>(fs.f_frsize) : static_cast<uint64_t>(fs.f_bsize);
  uint64_t blocks = (static_cast<uint64_t>(size) + room->block - 1) / room->block;
  room->needed = blocks + blocks / 64 + 4;
  room->free = fs.f_bfree;
  return true;
}

bool UPDTBootRoomForPrepared(const UPDT_BOOT_PATHS* paths, const PLIM_BOOT_IMAGE* table, int count) {
  wlib::Fd boot = OpenMount(paths->mount);
  if (boot.fd < 0) return false;
  // The new record holds a line for each image at most.
  off_t total = static_cast<off_t>(WLIB_CKSUM_LINE_MAX + 1) * count;
  for (int i = 0; i < count; ++i) {
    const PLIM_BOOT_IMAGE& row = table[i];
    if (!Prepared(row, paths->emmc_boot, 0) || PLIMBootImageAction(&row, paths->emmc_boot) != PLIM_BOOT_ACTION_COPY) {
      continue;
    }
    std::string file = std::string(paths->patch_dir) + "/" + row.patch_name;
    total += SizeOf(file.c_str());
  }
  UPDT_BOOT_ROOM room;
  if (!UPDTBootRoomFor(boot.fd, total, &room)) {
    WLOG_ERR("failed to read the free space of %s [%m]", paths->mount);
    return false;
  }
  if (room.free >= room.needed) return true;
  WLOG_ERR("no room on %s for the new boot files beside the installed ones: %llu blocks needed, %llu free",
           paths->mount, static_cast<unsigned long long>(room.needed), static_cast<unsigned long long>(room.free));
  return false;
}

int UPDTBootCommitMark(const char* mount) {
  wlib::Fd boot = OpenMount(mount);
  if (boot.fd < 0) return -1;
  // Empty: its name says it all, and an empty file that a cut leaves without its directory entry is
  // one the boot's fsck -p clears by itself.
  wlib::Fd marker(
      openat(boot.fd, UPDT_BOOT_COMMIT_MARKER, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (marker.fd < 0 || fsync(marker.fd) != 0 || marker.Close() != 0 || WLIBCFileSyncDirAt(boot.fd) != 0) {
    WLOG_ERR("failed to write %s/%s [%m]", mount, UPDT_BOOT_COMMIT_MARKER);
    return -1;
  }
  return 0;
}

int UPDTBootCommitUnmark(const char* mount) {
  wlib::Fd boot = OpenMount(mount);
  if (boot.fd < 0) return -1;
  if (unlinkat(boot.fd, UPDT_BOOT_COMMIT_MARKER, 0) != 0 || WLIBCFileSyncDirAt(boot.fd) != 0) {
    WLOG_ERR("failed to remove %s/%s [%m]", mount, UPDT_BOOT_COMMIT_MARKER);
    return -1;
  }
  return 0;
}

int UPDTBootCommitImages(const UPDT_BOOT_PATHS* paths, const PLIM_BOOT_IMAGE* table, int count, int small_update) {
  if (!paths || !table) return -1;
  wlib::Fd boot = OpenMount(paths->mount);
  if (boot.fd < 0) return -1;
  // Back to back, nothing between: the only moment the partition may hold old and new images together.
  for (int i = 0; i < count; ++i) {
    if (!Prepared(table[i], paths->emmc_boot, small_update)) continue;
    if (WLIBCFileCommitAt(boot.fd, table[i].patch_name) != 0) {
      WLOG_ERR("failed to put %s/%s in place [%m]", paths->mount, table[i].patch_name);
      return -1;
    }
  }
  // The directory first: until its new entries are on the disk, the replaced images must stay whole
  // where the old entries point (freed in the same flush, a reordered write could empty them). Then
  // the whole partition, for those images' inodes, which the directory's flush leaves behind.
  if (WLIBCFileSyncDirAt(boot.fd) != 0 || syncfs(boot.fd) != 0) {
    WLOG_ERR("failed to flush %s [%m]", paths->mount);
    return -1;
  }
  WLOG_ERR("the new boot files are in place in %s", paths->mount);
  int result = 0;
  for (int i = 0; i < count; ++i) {
    const PLIM_BOOT_IMAGE& row = table[i];
    if (!row.present || PLIMBootImageAction(&row, paths->emmc_boot) != PLIM_BOOT_ACTION_REMOVE) continue;
    WLOG_ERR("file [%s/%s] is being removed", paths->mount, row.patch_name);
    if (WLIBCFileRemoveAt(boot.fd, row.patch_name, 0) != 0) {
      WLOG_ERR("fail to install patch.");
      result = -1;
      continue;
    }
    WLOG_ERR("file [%s/%s] process done.", paths->mount, row.patch_name);
  }
  if (syncfs(boot.fd) != 0) {
    WLOG_ERR("failed to flush %s [%m]", paths->mount);
    return -1;
  }
  return result;
}
