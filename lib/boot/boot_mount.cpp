// Mounting a boot partition at /tmp/bootmnt under the boot lock.
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "wlib/boot.h"

namespace {
constexpr const char kWlibModule[] = "boot/boot_lock";
constexpr size_t kDevicePathSize = 4096;
constexpr const char* kTypes[] = {"ext2", "vfat"};

// The mount point must be a real directory: a planted link would carry the mount elsewhere. It must
// also be ours: in sticky /tmp another user could swap their own directory for a link before the mount.
bool MakeMountPoint() {
  if (mkdir(BOOT_MOUNT_POINT, 0777) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st;
  return lstat(BOOT_MOUNT_POINT, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

int Mount(const char* device) {
  char path[kDevicePathSize];
  snprintf(path, sizeof path, "%s", device ? device : PLIM_BOOT2_DEVICE);
  PLIMBootLock();
  if (!MakeMountPoint()) {
    syslog(LOG_ERR, "%s(%d): failed to mkdir.", kWlibModule, __LINE__);
    PLIMBootUnlock();
    return -1;
  }
  for (const char* type : kTypes) {
    if (mount(path, BOOT_MOUNT_POINT, type, MS_SILENT, nullptr) == 0) return 0;
    if (errno == EBUSY) {
      PLIMBootUnlock();
      return -1;
    }
  }
  syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", kWlibModule, __LINE__, path,
         BOOT_MOUNT_POINT, errno);
  PLIMBootUnlock();
  return -1;
}
}  // namespace

int PLIMBootMount(const char* device, int op) {
  if (op == PLIM_BOOT_MOUNT) return Mount(device);
  umount2(BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW);
  PLIMBootUnlock();
  return 0;
}

int PLIMBoot1Mount(void) { return PLIMBootMount(PLIM_BOOT1_DEVICE, PLIM_BOOT_MOUNT); }
int PLIMBoot1Umount(void) { return PLIMBootMount(PLIM_BOOT1_DEVICE, PLIM_BOOT_UMOUNT); }
int PLIMBoot2Mount(void) { return PLIMBootMount(PLIM_BOOT2_DEVICE, PLIM_BOOT_MOUNT); }
int PLIMBoot2Umount(void) { return PLIMBootMount(PLIM_BOOT2_DEVICE, PLIM_BOOT_UMOUNT); }
