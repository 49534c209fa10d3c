// One update at a time on a unit: the runs that change the boot media (the update, -f, -b) hold a lock
// for their whole life; the kernel releases it when the holder ends, however it ends.
#pragma once

#include "result_codes.h"

#define UPDT_RUN_LOCK_PATH "/run/plimupdate.lock"
// Names the descriptor of the run lock that the update service took and hands to the updater it execs.
#define UPDT_RUN_LOCK_FD_ENV "UPDT_RUN_LOCK_FD"

/// Takes the run lock for the rest of this process (and of the children it forks without exec, such
/// as the decompression child and the guard of a firmware flash, so that a survivor still holds it;
/// the programs it starts never get it). 0 when taken, or when no lock file can be had (logged: the
/// run goes on unguarded rather than not at all); UPDT_RC_BUSY when another process holds it (logged).
int UPDTRunLockTake(void);

/// At start-up: takes over the run lock that the process which exec'd this one holds, when
/// UPDT_RUN_LOCK_FD_ENV names a descriptor of the lock file (the same file as UPDT_RUN_LOCK_PATH, a
/// regular file of root's) whose flock succeeds; UPDTRunLockTake then has it. Any other descriptor is
/// left alone (logged). The variable is removed either way, so that no program started later sees it.
void UPDTRunLockAdopt(void);

/// Keeps the lock held across the exec that follows: the descriptor stays open in the new program and
/// UPDT_RUN_LOCK_FD_ENV names it. False when this process holds no lock.
bool UPDTRunLockHandOver(void);

/// Ends a run refused because another one holds the unit: the update-log line "Failed to accomplish
/// the update! (errno = 70)" and the final progress record A:-70, nothing else. UPDT_RC_BUSY.
int UPDTRunLockRefuse(void);
