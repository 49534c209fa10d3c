// The owner of a boot partition's mount at /tmp/bootmnt, and of the boot lock that comes with it.
//
// An unmount that fails (a file on the partition held open) is logged with its errno and reported,
// and the lock stays held: other writers of the boot partitions wait while it is mounted. The
// process keeps the lock until a later unmount succeeds (the owner tries once more when it goes) or
// the process ends; then the semaphore's undo gives it back, and the next mount under the lock takes
// the mount off and lowers the install flag, as it does for a run that died holding them.
#pragma once

#include "wlib/boot.h"

namespace wlib {

class BootMount {
 public:
  /// device: PLIM_BOOT2_DEVICE (the boot images) or PLIM_BOOT1_DEVICE (the factory partition).
  explicit BootMount(const char* device = PLIM_BOOT2_DEVICE) : device_(device) {}
  BootMount(const BootMount&) = delete;
  BootMount& operator=(const BootMount&) = delete;
  ~BootMount() { Unmount(); }

  /// 0 with the partition mounted under the boot lock, or -1 (PLIMBootMount). A partition still
  /// mounted by this owner gives -1 and stays mounted.
  int Mount() {
    int rc = PLIMBootMount(device_, PLIM_BOOT_MOUNT);
    if (rc == 0) mounted_ = true;
    return rc;
  }
  /// 0 when nothing of this owner is mounted any more; -1 when the partition stays mounted, with the
  /// lock held.
  int Unmount() {
    if (!mounted_) return 0;
    if (PLIMBootMount(device_, PLIM_BOOT_UMOUNT) != 0) return -1;
    mounted_ = false;
    return 0;
  }
  bool mounted() const { return mounted_; }

 private:
  const char* device_;
  bool mounted_ = false;
};

}  // namespace wlib
