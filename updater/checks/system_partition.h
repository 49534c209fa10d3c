// The disks' system partition at /tmpRoot, its owner, and the general unmount.
#pragma once

#define UPDT_ROOT_MOUNT_POINT "/tmpRoot"

/// Mounts device at /tmpRoot (creating it). 0 when it is mounted there now or already was; otherwise
/// the failing command's non-zero exit status.
int UPDTMountRootPartition(const char* device);

/// Unmounts path: forced during a network install, recursive otherwise. The command's exit status.
int UPDTUmount(const char* path, int network_install);

/// The disks' system partition at /tmpRoot for one scope. Mount() looks the partition up and mounts
/// it; when the owner was made to unmount, /tmpRoot is unmounted however the scope ends, also after a
/// failed or skipped mount (whatever an earlier run left mounted there goes too).
class UPDTRootPartition {
 public:
  UPDTRootPartition(int network_install, bool unmount) : network_install_(network_install), unmount_(unmount) {}
  ~UPDTRootPartition();
  UPDTRootPartition(const UPDTRootPartition&) = delete;
  UPDTRootPartition& operator=(const UPDTRootPartition&) = delete;

  /// 0 when the partition is mounted at /tmpRoot; -1 (logged) when it cannot be found or mounted.
  int Mount();

 private:
  int network_install_;
  bool unmount_;
};
