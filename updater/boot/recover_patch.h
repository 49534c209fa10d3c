// The recover patch: a copy of the boot patch files kept on the disks' system partition, so that disks
// moved into another unit carry the boot images they were updated with; and its check (-a).
#pragma once
#include "version_info.h"

#define UPDT_RECOVER_PATCH_SUBDIR "/.plim/patch"
// The new copy is made here, beside the old one, and takes its place only at the update's commit.
#define UPDT_RECOVER_PLIM_SUBDIR "/.plim"
#define UPDT_RECOVER_PATCH_NAME "patch"
#define UPDT_RECOVER_PREPARED_NAME "patch.new"
#define UPDT_RECOVER_SCRATCH "/tmp/checksum.plim.recover"
#define UPDT_RECOVER_DIR_SIZE 1024

/// Copies the patch files of patch_dir and their lines of its checksum.plim into .plim/patch.new on
/// the system partition, mounted at /tmpRoot for the call: made afresh (a leftover of a cut run goes),
/// filled and flushed; .plim/patch stays as it is until UPDTRecoverPatchCommit.
/// 0 on success, -1 on failure (logged); /tmpRoot is unmounted in both cases (forced during a network
/// install).
int UPDTRecoverPatchBackup(const char* patch_dir, int network_install);

/// At the update's commit: the prepared copy, whole or as far as a failed backup got, takes the
/// place of .plim/patch (exchanged with it, then the old one removed); with none prepared the old one
/// goes, being no copy of what the unit now boots. 0, or -1 (logged).
int UPDTRecoverPatchCommit(int network_install);

/// After a rollback: the prepared copy goes, .plim/patch stays as it was. 0, or -1 (logged).
int UPDTRecoverPatchDiscard(int network_install);

// Internal forms, for tests.

/// The backup of patch_dir into root's .plim/patch with the given scratch checksum file, root being
/// mounted already (nothing is mounted or unmounted). 0 or -1.
int UPDTRecoverPatchBackupTo(const char* patch_dir, const char* root, const char* scratch);

/// UPDTRecoverPatchCommit and UPDTRecoverPatchDiscard below root, mounted already.
int UPDTRecoverPatchCommitAt(const char* root);
int UPDTRecoverPatchDiscardAt(const char* root);

/// -a: 0 when the recover patch under root verifies, -1 otherwise.
int UPDTRecoverPatchCheck(const char* root);
