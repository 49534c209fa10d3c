// Boot partitions of the separate boot device, the boot lock that guards them, the system partition's
// device and the partition-table query.
#pragma once
#include <cstdint>

#define PLIM_BOOT1_DEVICE "/dev/plimboot1"  // factory partition
#define PLIM_BOOT2_DEVICE "/dev/plimboot2"  // boot image partition
#define BOOT_MOUNT_POINT "/tmp/bootmnt"
#define PLIM_INSTALL_FLAG_PATH "/proc/sys/kernel/plim_install_flag"
#define PLIM_BOOT_SEM_KEY 0x9335808
#define PLIM_HW_VERSION_PATH "/proc/sys/kernel/plim_hw_version"

// PLIMBootMount operation codes: 1 mounts, anything else unmounts.
#define PLIM_BOOT_MOUNT 1
#define PLIM_BOOT_UMOUNT 0

/// Gets (creating it with value 1 when absent) the boot lock's semaphore set. 1 with *semid set, 0 otherwise.
int PLIMBootSemGet(int* semid);
/// One wait (-1) / signal (+1) on the boot lock's semaphore, with SEM_UNDO. 1 on success, 0 on failure.
int PLIMBootSemWait(void);
int PLIMBootSemSignal(void);

/// Takes the boot lock: waits on the semaphore, then raises the install flag. A failed step is logged
/// and leaves the lock untaken.
void PLIMBootLock(void);
/// Gives back what this process holds of the boot lock: lowers the install flag (only if this process
/// raised it), then signals the semaphore (only after an unsignalled wait of this process).
/// 1 when the flag was lowered (or there was nothing to lower), 0 when lowering failed.
int PLIMBootUnlock(void);

/// 1 when this process holds the boot lock (semaphore taken and install flag raised), else 0.
int PLIMBootLockHeld(void);
/// Lowers the install flag once for a holder of the boot lock that died without lowering it.
void PLIMBootLowerForDeadHolder(void);

/// op 1: takes the boot lock and mounts device (null: /dev/plimboot2) at /tmp/bootmnt, as ext2, then
/// vfat; under the lock, file systems that a dead run left mounted there are unmounted first. 0, or -1
/// with the lock released (kept while an earlier mount of this process still stands).
/// Any other op: unmounts /tmp/bootmnt and releases the lock; 0, also when nothing was mounted. -1
/// when the partition stays mounted (logged with errno): the lock is then kept, at the latest until
/// the process ends (wlib/boot_mount.h says what follows).
int PLIMBootMount(const char* device, int op);
int PLIMBoot1Mount(void);
int PLIMBoot1Umount(void);
int PLIMBoot2Mount(void);
int PLIMBoot2Umount(void);

/// Device of the disks' system partition ("/dev/md0" or "/dev/sda1") into buf (len bytes). 0, or -1.
int WLIBDiskSysDevicePathGet(char* buf, int len);

/// Start sector, type and size (in sectors, the result) of partition number of disk ("sda" or
/// "/dev/sda") as /sbin/sfdisk lists them. -1 on failure.
int64_t RCPartitionConfigs(int number, const char* disk, uint64_t* start, uint64_t* type);

/// First line of the kernel's hardware-version file into buf (size bytes), cut before any "-j".
/// 0, or -1 for a null buffer, a file that cannot be opened or an empty read.
int WLIBHWVersionGet(char* buf, int size);

// Internal forms, for tests and tools.

/// RCPartitionConfigs with another listing program in place of /sbin/sfdisk.
int64_t RCPartitionConfigsWith(const char* sfdisk, int number, const char* disk, uint64_t* start, uint64_t* type);
/// Parses the first line of a partition listing: "<dev> <start> <end> <size> <type> ...".
/// The size, or -1 when the line has not five blank-terminated fields.
int64_t RCPartitionLineParse(const char* line, uint64_t* start, uint64_t* type);
/// WLIBDiskSysDevicePathGet with the two platform flags given.
int WLIBDiskSysDevicePathGetFor(int support_raid, int support_sas, char* buf, int len);
/// WLIBHWVersionGet over the given file.
int WLIBHWVersionGetFrom(const char* path, char* buf, int size);
