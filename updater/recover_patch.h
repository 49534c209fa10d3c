// The recover patch: a copy of the boot patch files kept on the disks' system partition, so that disks
// moved into another unit carry the boot images they were updated with. The checks of -a and -d are in
// modes.h.
#pragma once

#define UPDT_RECOVER_PATCH_SUBDIR "/.plim/patch"
#define UPDT_RECOVER_SCRATCH "/tmp/checksum.plim.recover"
#define UPDT_RECOVER_DIR_SIZE 1024

/// Unmounts /tmpRoot when it goes out of scope: the operations that mount the system partition
/// unmount it on every way out, also after a failed mount.
struct UPDTRootUnmounter {
  UPDTRootUnmounter() = default;
  UPDTRootUnmounter(const UPDTRootUnmounter&) = delete;
  UPDTRootUnmounter& operator=(const UPDTRootUnmounter&) = delete;
  ~UPDTRootUnmounter();
};

/// Copies the patch files of the current directory (the patch directory) and their lines of its
/// checksum.plim into .plim/patch on the system partition, mounted at /tmpRoot for the call.
/// 0 on success, -1 on failure (logged); /tmpRoot is unmounted in both cases.
int UPDTRecoverPatchBackup(void);

// Internal forms, for tests.

/// The backup into root's .plim/patch with the given scratch checksum file, root being mounted
/// already (nothing is mounted or unmounted). 0 or -1.
int UPDTRecoverPatchBackupTo(const char* root, const char* scratch);

/// The disk check over a mounted root: 0 when root holds no readable system or the patch in
/// patch_dir may follow it; otherwise the version readers' or the upgrade-path check's result code.
int UPDTDiskCheckAt(const char* root, const char* patch_dir, int network_install);
