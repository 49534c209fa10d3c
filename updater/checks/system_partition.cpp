// The disks' system partition at /tmpRoot, and unmounting. Paths are passed to the tools as
// arguments, never through a shell.
#include "system_partition.h"

#include <cstring>

#include "wlib/boot.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "updater";

// Releases the mount information on every way out of the function, the early return included.
struct FsInfo {
  FS_INFO* info = nullptr;
  ~FsInfo() { WLIBCFSInfoFree(info); }
};
}  // namespace

int UPDTMountRootPartition(const char* device) {
  int status = WLIBCFileMkdirP(UPDT_ROOT_MOUNT_POINT);
  if (status != 0) {
    WLOG_ERR("fail to make directory :%s", UPDT_ROOT_MOUNT_POINT);
    return status;
  }
  FsInfo mounted;
  WLIBCFSInfoGet(UPDT_ROOT_MOUNT_POINT, &mounted.info);
  // Only a matching device name skips the mount; with another device there, or no information,
  // /bin/mount still runs.
  if (mounted.info && device && strcmp(mounted.info->device, device) == 0) {
    WLOG_ERR("already mounted. dev=%s, path=%s", device, UPDT_ROOT_MOUNT_POINT);
    return 0;
  }
  // A null device is passed as an empty argument, because a null pointer would end the argument
  // list early.
  status =
      WLIBCProcExecl("/bin/mount", 0, device ? device : "", UPDT_ROOT_MOUNT_POINT, static_cast<const char*>(nullptr));
  if (status != 0) {
    WLOG_ERR("mount root partition failed. devPath=%s, path=%s", device ? device : "(null)", UPDT_ROOT_MOUNT_POINT);
  }
  return status;
}

int UPDTUmount(const char* path, int network_install) {
  const char* mode = network_install ? "-f" : "-R";
  return WLIBCProcExecl("/bin/umount", 0, mode, path ? path : "", static_cast<const char*>(nullptr));
}

// The exit status of the unmount is dropped, as a destructor has no way to return it.
UPDTRootPartition::~UPDTRootPartition() {
  if (unmount_) UPDTUmount(UPDT_ROOT_MOUNT_POINT, network_install_);
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): an operation of the owner.
int UPDTRootPartition::Mount() {
  char device[32] = {};
  // The lookup must succeed before the mount is tried, since it fills in device. Either failure
  // becomes -1, so the exit status of the mount command does not reach the caller.
  if (WLIBDiskSysDevicePathGet(device, sizeof device) != 0 || UPDTMountRootPartition(device) != 0) {
    WLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
    return -1;
  }
  return 0;
}
