/*
 * Decides whether a patch fits this system before it is installed. CheckPackageSize runs its
 * checks in a fixed order and returns at the first failure: room on the system partition, upgrade
 * path, model, data volume and, during a network install, the system on the disks. The forms that
 * take an environment, a mount table or a free-space query do the work, and the plain ones pass in
 * the system's own places. Room is compared in KiB, so bytes and sectors are converted first.
 */
#include "space_check.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "disk_check.h"
#include "progress.h"
#include "system_partition.h"
#include "upgrade_path.h"
#include "wlib/boot.h"
#include "wlib/conf.h"
#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr const char kTag[] = "CheckPackageSize";
constexpr const char kSysInsufficient[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to "
    "factory default.";

constexpr uint64_t kPackageFactor = 2;
constexpr uint64_t kResizeableStartMax = 1333331;  // partition 3 must start beyond this sector
// Lengths of partition 1 in sectors, matched exactly: 530081 would not count as resizeable.
constexpr int64_t kResizeableSizes[] = {530082, 273042};
// Stands in for the measured size of a resizeable layout: 530082 sectors are only 265041 KiB as
// they are, but count as 361431.
constexpr uint64_t kResizedKib = 361431;
constexpr int kVolumeListSize = 1024;
constexpr size_t kUniqueMax = 128;

// support_raid stays 0 here; UPDTSysPartitionIsSufficient sets it in its own copy.
const UPDT_SYS_PARTITION_ENV kSystemEnv = {"/sbin/sfdisk", "/dev/sda", "/dev/md0", 0};

// Size of the RAID system partition in KiB; false when it cannot be measured.
bool RaidSizeKib(const char* device, uint64_t* kib) {
  wlib::Fd dev(open(device, O_RDONLY | O_CLOEXEC));
  if (dev.fd < 0) {
    WLOG_ERR("Failed to open [%s]", device);
    return false;
  }
  uint64_t bytes = 0;
  // BLKGETSIZE64 reports bytes, hence the shift by 10 below: 1048576 bytes are 1024 KiB.
  if (ioctl(dev.fd, BLKGETSIZE64, &bytes) != 0) {
    WLOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
    return false;
  }
  *kib = bytes >> 10;
  return true;
}

// The upgrade path from the system found on the disks' system partition.
int CheckDisks(UPDTRootPartition& root, const UPDT_PATCH_INFO* patch) {
  // The mount comes first because the disk check reads the system under the mount point. The
  // caller owns root, so the partition stays mounted until CheckPackageSize returns.
  if (root.Mount() != 0) return UPDT_RC_ROOT_MOUNT;
  return UPDTDiskCheckAt(UPDT_ROOT_MOUNT_POINT, nullptr, 1, patch);
}
}  // namespace

uint64_t UPDTVolumeNeed(int64_t packageextractsize) {
  // A negative size becomes huge in this cast: -1 turns into UINT64_MAX and saturates below, a
  // need that no volume can exceed. A size of 300000 gives 600000.
  uint64_t size = static_cast<uint64_t>(packageextractsize);
  // A negative or absurd size must not wrap to a small need.
  if (size > UINT64_MAX / kPackageFactor) return UINT64_MAX;
  return kPackageFactor * size;
}

int UPDTVolumeCheckList(const char* tag, const WLIBStrList* volumes, uint64_t need, uint64_t (*avail)(const char* path),
                        const char* message_path) {
  int count = volumes ? volumes->count : 0;
  int external = 0;
  for (int i = 0; i < count; ++i) {
    const char* path = WLIBCListGet(volumes, i);
    WLIB_VOLUME_ID id = {};
    // Whatever does not parse as an internal volume counts as external, a null entry included.
    if (!path || WLIBCVolumePathParse(path, &id) != 1 || id.kind != WLIB_VOLUME_INTERNAL) {
      ++external;
      continue;
    }
    // The free bytes are cut to whole KiB and must be strictly more than need: with need 2048, a
    // volume with 2097152 bytes free fails and one with 2098176 passes. The first volume with room
    // ends the search.
    if ((avail(path) >> 10) > need) {
      WLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", tag, count, external);
      return 0;
    }
  }
  // True when no internal volume was seen, also for a null or empty list, where both counts are 0.
  if (external == count) return 0;
  WLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", tag, count, external);
  if (!message_path) return -1;
  char message[256];
  // need is in KiB; the shift drops the fraction of a MB and the 1 makes up for it: 600000 KiB
  // gives 585 + 1, shown as 586.00.
  snprintf(message, sizeof message,
           "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
           static_cast<double>((need >> 10) + 1));
  UPDTExtraMessageSet(message_path, message, 1);
  return -1;
}

int UPDTVolumeCheck(const char* tag, const char* mounts_path, uint64_t need, uint64_t (*avail)(const char* path),
                    const char* message_path) {
  WLIBStrListOwner volumes(kVolumeListSize);
  int ret = -1;
  if (volumes.list) {
    WLIB_FS_FILTER filter = {"/volume", WLIB_FS_FILTER_RW};
    if (WLIBCFSPathEnumFrom(mounts_path, &filter, &volumes.list) != 0) {
      WLOG_ERR("Failed to enumerate file system path, errno=%d \n", WLIBCErrorGetCode());
    } else {
      ret = UPDTVolumeCheckList(tag, volumes.list, need, avail, message_path);
    }
  }
  WLOG_ERR("%s, err=%d", tag, ret);
  return ret;
}

int UPDTSysPartitionIsResizeableIn(const UPDT_SYS_PARTITION_ENV* env, int64_t sectors) {
  uint64_t start = 0;
  uint64_t type = 0;
  // The start of partition 3 is what counts here, while sectors is the length of partition 1. If
  // partition 3 cannot be read, the answer is 0 and the caller uses the measured size.
  if (RCPartitionConfigsWith(env->sfdisk, 3, env->disk, &start, &type) < 0) {
    WLOG_ERR("RCPartitionConfigs(/dev/sda3) failed");
    return 0;
  }
  if (start <= kResizeableStartMax) {
    WLOG_ERR("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
    return 0;
  }
  for (int64_t size : kResizeableSizes) {
    if (sectors == size) return 1;
  }
  return 0;
}

int UPDTSysPartitionIsSufficientIn(const UPDT_SYS_PARTITION_ENV* env, uint64_t extractsize) {
  // An extractsize of 250000 needs 260240 KiB. A size equal to the need is enough, so the
  // resizeable layout takes up to 351191.
  uint64_t needed = extractsize + UPDT_SYS_PARTITION_MARGIN_KIB;
  uint64_t size = 0;
  if (env->support_raid) {
    if (!RaidSizeKib(env->raid_device, &size)) return 0;
  } else {
    uint64_t start = 0;
    uint64_t type = 0;
    int64_t sectors = RCPartitionConfigsWith(env->sfdisk, 1, env->disk, &start, &type);
    // A negative size is no measurement: it would pass any unsigned comparison.
    if (sectors < 0) {
      WLOG_ERR("RCPartitionConfigs(/dev/sda1) failed");
      return 0;
    }
    // An ordinary layout is halved from 512-byte sectors to KiB: 1000000 sectors are 500000 KiB.
    size = UPDTSysPartitionIsResizeableIn(env, sectors) ? kResizedKib : static_cast<uint64_t>(sectors) >> 1;
  }
  if (size < needed) {
    WLOG_ERR("System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(size),
             static_cast<long long>(needed));
    return 0;
  }
  return 1;
}

int UPDTSysPartitionIsResizeable(int64_t sectors) { return UPDTSysPartitionIsResizeableIn(&kSystemEnv, sectors); }

int UPDTSysPartitionIsSufficient(uint64_t extractsize) {
  UPDT_SYS_PARTITION_ENV env = kSystemEnv;
  env.support_raid = WLIBCConfSupportRaid();
  return UPDTSysPartitionIsSufficientIn(&env, extractsize);
}

int CheckPackageSize(UPDTVersionRecords& records, int network_install) {
  // During a network install /tmpRoot is unmounted however the check ends.
  UPDTRootPartition root(network_install, network_install != 0);
  int result = 0;
  const UPDT_PATCH_INFO* patch = records.Patch(&result);
  if (!patch) return result;

  if (!UPDTSysPartitionIsSufficient(static_cast<uint64_t>(patch->extractsize))) {
    UPDTExtraMessageSet(UPDT_MESSAGE_PATH, kSysInsufficient, 1);
    return UPDT_RC_NO_SPACE;
  }

  const UPDT_SYS_INFO* sys = records.Installed(&result);
  if (!sys) return result;
  // The check itself returns only 0 or -1; the code for the caller is in result. Passing 0 for
  // same_build_allowed still lets an equal build through during a network install.
  if (UPDTCheckUpgradePath(sys, patch, network_install, 0, &result) != 0) return result;

  if (strncmp(sys->unique, patch->unique, kUniqueMax) != 0) {
    WLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys->unique, patch->unique);
    return UPDT_RC_MODEL;
  }
  // The build is tested first, so on newer systems the volumes are not looked at and no message
  // about them is written.
  if (sys->buildnumber <= UPDT_VOLUME_CHECK_BUILD_MAX &&
      UPDTVolumeCheck(kTag, WLIB_MOUNTS_PATH, UPDTVolumeNeed(patch->packageextractsize), WLIBCFSGetAvailSize,
                      UPDT_MESSAGE_PATH) != 0) {
    return UPDT_RC_NO_SPACE;
  }
  if (network_install) return CheckDisks(root, patch);
  return 0;
}
