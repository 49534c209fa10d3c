// The recover patch: a copy of the boot patch files on the disks' system partition.
#pragma once

/// Copies the patch's boot files and their checksum lines to /tmpRoot/.plim/patch. 0, or -1.
int UPDTRecoverPatchBackup(void);
