// The disks' system partition at /tmpRoot, and the general unmount.
#pragma once

#define UPDT_ROOT_MOUNT_POINT "/tmpRoot"

/// Mounts device at /tmpRoot (creating it). 0 when it is mounted there now or already was; otherwise
/// the failing command's non-zero exit status.
int UPDTMountRootPartition(const char* device);

/// Unmounts path: forced during a network install, recursive otherwise. The command's exit status.
int UPDTUmount(const char* path);
