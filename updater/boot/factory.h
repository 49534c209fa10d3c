// The factory partition (/dev/plimboot1): the factory step and the special update of group updates.
#pragma once

#define UPDT_FACTORY_ATTEMPTS 5

/// Copies rd.gz, zImage and grub.conf from patch_dir onto the factory partition, all three within one
/// mount; up to five attempts. 0 on success, -1 when every attempt failed.
int UPDTFactorySpecialUpdate(const char* patch_dir);

/// -f: the factory partition step, from the current directory.
int UPDTFactoryUpdate(void);
