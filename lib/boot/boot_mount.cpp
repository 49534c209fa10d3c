// Mounting a boot partition at /tmp/bootmnt under the boot lock.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "wlib/boot.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "boot/boot_lock";
constexpr size_t kDevicePathSize = 4096;
constexpr const char* kTypes[] = {"ext2", "vfat"};
constexpr int kTypeCount = sizeof kTypes / sizeof kTypes[0];
// Mounts stacked at the mount point by dead runs are taken off one by one; a bound keeps a mount that
// will not go from holding the update.
constexpr int kStaleUnmounts = 8;
bool g_own_mount = false;  // this process mounted a boot partition and has not unmounted it

// The boot lock keeps the system's other writers off a mounted partition, so it is never given back
// while this process's mount stands: a failed mount beside it leaves both as they are.
void ReleaseUnlessMounted() {
  if (!g_own_mount) PLIMBootUnlock();
}

// Puts what stands at the mount point out of the way: a directory (another user's) is moved aside with
// its content, anything else (a link, a FIFO, a file) is removed.
bool MoveAside(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(BOOT_MOUNT_POINT) != 0 && errno != ENOENT) return false;
    WLOG_OP_ERR(kWlibModule, ": removed %s: not a directory of ours", BOOT_MOUNT_POINT);
    return true;
  }
  char aside[] = BOOT_MOUNT_POINT ".planted.XXXXXX";
  if (!mkdtemp(aside)) return false;
  if (rename(BOOT_MOUNT_POINT, aside) != 0) {
    rmdir(aside);
    return false;
  }
  WLOG_OP_ERR(kWlibModule, ": moved %s aside to %s: not a directory of ours", BOOT_MOUNT_POINT, aside);
  return true;
}

// The mount point must be our own real directory: a planted link would carry the mount elsewhere, and
// in sticky /tmp another user's directory could be swapped for a link before the mount. Whatever else
// stands there is put out of the way, a few times at most if someone keeps planting.
bool MakeMountPoint() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (mkdir(BOOT_MOUNT_POINT, 0777) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    if (lstat(BOOT_MOUNT_POINT, &st) != 0) continue;
    if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) return true;
    if (!MoveAside(st)) return false;
  }
  return false;
}

// A file system is mounted at the mount point when it lives on another device than its parent.
bool SomethingMounted() {
  struct stat point;
  struct stat parent;
  return lstat(BOOT_MOUNT_POINT, &point) == 0 && lstat(BOOT_MOUNT_POINT "/..", &parent) == 0 &&
         point.st_dev != parent.st_dev;
}

// Under the boot lock nobody else may have a boot partition mounted: what is there was left by a run
// that died holding the lock. Its raise of the install flag has no undo either, so it is lowered here,
// once for each mount taken off.
void TakeOffStaleMounts() {
  if (!PLIMBootLockHeld() || g_own_mount) return;
  for (int i = 0; i < kStaleUnmounts && SomethingMounted(); ++i) {
    if (umount2(BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) != 0) umount2(BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW | MNT_DETACH);
    WLOG_OP_ERR(kWlibModule, ": unmounted %s, left mounted by an earlier run", BOOT_MOUNT_POINT);
    PLIMBootLowerForDeadHolder();
  }
}

int Mount(const char* device) {
  char path[kDevicePathSize];
  snprintf(path, sizeof path, "%s", device ? device : PLIM_BOOT2_DEVICE);
  PLIMBootLock();
  if (!MakeMountPoint()) {
    WLOG_OP_ERR(kWlibModule, ": failed to mkdir.");
    ReleaseUnlessMounted();
    return -1;
  }
  TakeOffStaleMounts();
  int errors[kTypeCount] = {};
  for (int i = 0; i < kTypeCount; ++i) {
    if (mount(path, BOOT_MOUNT_POINT, kTypes[i], MS_SILENT, nullptr) == 0) {
      g_own_mount = true;
      return 0;
    }
    if (errno == EBUSY) {
      ReleaseUnlessMounted();
      return -1;
    }
    errors[i] = errno;
  }
  // Each type's own error: the last one alone would hide why the first type was refused.
  for (int i = 0; i < kTypeCount; ++i) {
    WLOG_OP_ERR(kWlibModule, ": failed to mount boot device %s %s (errno:%d) as %s", path, BOOT_MOUNT_POINT, errors[i],
                kTypes[i]);
  }
  ReleaseUnlessMounted();
  return -1;
}

// A partition that stays mounted (a file on it held open) keeps the boot lock: the process keeps it
// until it ends, when the semaphore's undo gives it back and the next mount under the lock takes the
// mount off and lowers the install flag, as for any run that died holding it.
int Unmount() {
  if (umount2(BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) != 0) {
    int error = errno;
    if (SomethingMounted()) {
      WLOG_OP_ERR(kWlibModule, ": failed to unmount %s (errno:%d)", BOOT_MOUNT_POINT, error);
      return -1;
    }
  }
  g_own_mount = false;
  PLIMBootUnlock();
  return 0;
}
}  // namespace

int PLIMBootMount(const char* device, int op) { return op == PLIM_BOOT_MOUNT ? Mount(device) : Unmount(); }

int PLIMBoot1Mount(void) { return PLIMBootMount(PLIM_BOOT1_DEVICE, PLIM_BOOT_MOUNT); }
int PLIMBoot1Umount(void) { return PLIMBootMount(PLIM_BOOT1_DEVICE, PLIM_BOOT_UMOUNT); }
int PLIMBoot2Mount(void) { return PLIMBootMount(PLIM_BOOT2_DEVICE, PLIM_BOOT_MOUNT); }
int PLIMBoot2Umount(void) { return PLIMBootMount(PLIM_BOOT2_DEVICE, PLIM_BOOT_UMOUNT); }
