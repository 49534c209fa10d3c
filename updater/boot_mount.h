// The owner of the boot image partition's mount, and of the boot lock that comes with it.
#pragma once

#include "wlib/boot.h"

/// /dev/plimboot2 at /tmp/bootmnt, under the boot lock, for as long as this lives, unless unmounted
/// earlier.
class UPDTBootMount {
 public:
  UPDTBootMount() = default;
  UPDTBootMount(const UPDTBootMount&) = delete;
  UPDTBootMount& operator=(const UPDTBootMount&) = delete;
  ~UPDTBootMount() { Unmount(); }

  int Mount() {
    int rc = PLIMBoot2Mount();
    mounted_ = rc == 0;
    return rc;
  }
  int Unmount() {
    if (!mounted_) return 0;
    mounted_ = false;
    return PLIMBoot2Umount();
  }

 private:
  bool mounted_ = false;
};
