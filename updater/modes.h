// The run modes that the command line dispatches to. Each returns the status that becomes the exit status.
#pragma once

/// The default mode: applies the patch in the working directory.
int UPDTUpdateRun(void);
/// -d: compares the patch at the run's volume path with the system on the disks (network install only).
int UPDTDiskCheck(void);
/// -a: 0 when the recover patch under root verifies, -1 otherwise.
int UPDTRecoverPatchCheck(const char* root);
/// -p: the soft pre-update checks; 0 or 62.
int UPDTSoftCheck(void);
/// -k: 1 runs the pre-hooks, any other value the post-hooks.
int UPDTRunHooks(int pre);
/// -f: the factory partition step, from the current directory.
int UPDTFactoryUpdate(void);
/// -b: the BIOS step, from the current directory; 0 or -1.
int UPDTBiosUpdate(void);
