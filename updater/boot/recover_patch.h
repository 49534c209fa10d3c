// The recover patch: a copy of the boot patch files kept on the disks' system partition, so that disks
// moved into another unit carry the boot images they were updated with; and its check (-a).
#pragma once
#include "version_info.h"

#define UPDT_RECOVER_PATCH_SUBDIR "/.plim/patch"
#define UPDT_RECOVER_SCRATCH "/tmp/checksum.plim.recover"
#define UPDT_RECOVER_DIR_SIZE 1024

/// Copies the patch files of patch_dir and their lines of its checksum.plim into .plim/patch on the
/// system partition, mounted at /tmpRoot for the call.
/// 0 on success, -1 on failure (logged); /tmpRoot is unmounted in both cases (forced during a network
/// install).
int UPDTRecoverPatchBackup(const char* patch_dir, int network_install);

// Internal forms, for tests.

/// The backup of patch_dir into root's .plim/patch with the given scratch checksum file, root being
/// mounted already (nothing is mounted or unmounted). 0 or -1.
int UPDTRecoverPatchBackupTo(const char* patch_dir, const char* root, const char* scratch);

/// -a: 0 when the recover patch under root verifies, -1 otherwise.
int UPDTRecoverPatchCheck(const char* root);
