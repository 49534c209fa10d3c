// Space checks before an update: the system partition, the model, and a data volume for the packages.
#pragma once
#include <cstdint>

#include "build_thresholds.h"
#include "result_codes.h"
#include "version_info.h"
#include "version_records.h"
#include "wlib/strlist.h"

#define UPDT_SYS_PARTITION_MARGIN_KIB 10240

/// Checks the patch against this system, both taken from records: room to extract it, the upgrade
/// path, the model and (old builds) a data volume for its packages; during a network install also
/// the upgrade path from the system on the disks. 0, or a result code.
int CheckPackageSize(UPDTVersionRecords& records, int network_install);

/// 1 when the system partition holds extractsize KiB plus the margin; 0 otherwise or when it cannot
/// be measured.
int UPDTSysPartitionIsSufficient(uint64_t extractsize);

/// 1 when partition 1 of /dev/sda, sectors long, is one of the layouts that count as resizeable.
int UPDTSysPartitionIsResizeable(int64_t sectors);

// Internal forms, for tests.

/// Where the system partition is measured.
struct UPDT_SYS_PARTITION_ENV {
  const char* sfdisk;       // the partition listing program
  const char* disk;         // the first disk
  const char* raid_device;  // the RAID system partition
  int support_raid;         // measure raid_device instead of partition 1 of disk
};

int UPDTSysPartitionIsSufficientIn(const UPDT_SYS_PARTITION_ENV* env, uint64_t extractsize);
int UPDTSysPartitionIsResizeableIn(const UPDT_SYS_PARTITION_ENV* env, int64_t sectors);

/// KiB a data volume needs for the patch's package archive: twice packageextractsize, saturated.
uint64_t UPDTVolumeNeed(int64_t packageextractsize);

/// The data-volume check over the listed volume paths: 0 when an internal volume has more than
/// need KiB free (avail: its free bytes) or no internal volume is listed; otherwise -1, with
/// extramsg written to message_path (null: nothing written). tag names the caller in the log lines.
int UPDTVolumeCheckList(const char* tag, const WLIBStrList* volumes, uint64_t need, uint64_t (*avail)(const char* path),
                        const char* message_path);

/// UPDTVolumeCheckList over the writable "/volume" mounts of the mount table at mounts_path, then
/// the line "<tag>, err=<result>". A list that cannot be made or filled is -1 without a message.
int UPDTVolumeCheck(const char* tag, const char* mounts_path, uint64_t need, uint64_t (*avail)(const char* path),
                    const char* message_path);
