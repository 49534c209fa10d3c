// The disk check (-d): before a network install, may the patch follow the system found on the disks?
#pragma once

#include "run_state.h"
#include "version_info.h"

/// -d: compares the patch at the run's volume path with the system on the disks (network install only).
int UPDTDiskCheck(const UPDT_RUN_STATE& run);

/// The disk check over a mounted root: 0 when root holds no system or the patch may follow it;
/// otherwise the version readers' or the upgrade-path check's result code (a failure never reads as
/// 0). The patch is read from patch_dir, unless it was read already (read).
int UPDTDiskCheckAt(const char* root, const char* patch_dir, int network_install,
                    const UPDT_PATCH_INFO* read = nullptr);
