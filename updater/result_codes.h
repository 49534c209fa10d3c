// Every status the program ends with, in one table. The update writes its status, negated, into the
// final progress record and the update-log line "Failed to accomplish the update! (errno = <status>)";
// the short modes return theirs as the exit status.
#pragma once

// Start-up and the patch directory.
#define UPDT_RC_DIR_OPEN 1    // the directory the program was started in cannot be opened
#define UPDT_RC_DIR_RETURN 2  // the program could not return to that directory at the end
#define UPDT_RC_CHDIR 3       // the patch directory (or the -f/-b directory) cannot be entered
#define UPDT_RC_OPTION 21     // an option error: final record A:-21, exit status 255 (-1)

// Pre-checks (letter A).
#define UPDT_RC_ROOT_MOUNT 5         // network install: the disks' system partition cannot be mounted
#define UPDT_RC_SYS_VERSION 6        // the installed VERSION cannot be read or is invalid
#define UPDT_RC_PATCH_VERSION 7      // the patch VERSION is missing, unreadable or invalid
#define UPDT_RC_SYS_UNIQUE 8         // the installed information file has no unique
#define UPDT_RC_PATCH_UNIQUE 9       // the patch VERSION has no unique
#define UPDT_RC_NOT_NEWER 10         // the patch's build is not newer than the installed one
#define UPDT_RC_MODEL 12             // the patch is for another model
#define UPDT_RC_UPGRADE_PATH_BAD 13  // no work list, or a major version of 1 or less
// 16 has two meanings, told apart by the record's letter: A (space) or P (boot media).
#define UPDT_RC_NO_SPACE 16       // not enough room on the system partition or the data volumes
#define UPDT_RC_UPGRADE_FIRST 20  // an intermediate release or package removal is needed; see extramsg
#define CCC_RC_PREPARE_2 56       // the cluster gate's prepare program exited with 2
#define CCC_RC_FAILED 57          // the cluster gate was undecidable, not runnable, or failed otherwise
#define CCC_RC_PREPARE_3 58       // the cluster gate's prepare program exited with 3
#define UPDT_RC_NOT_AUTHENTIC 72  // the unit trusts keys and the patch is not signed by one, or changed

// Boot media (letter P).
#define UPDT_RC_BOOT_BACKUP 15   // the current images could not be backed up
#define UPDT_RC_BOOT_INSTALL 16  // the install failed, or no room for the new boot files beside the old
#define UPDT_RC_BOOT_INIT 19     // a required patch file is missing or not a regular file
#define UPDT_RC_BOOT_MEDIA \
  21  // the partition cannot be mounted, the images never verified, the
      // factory partition or the firmware (also -b) failed

// Post-action (letter C).
#define UPDT_RC_STAGING 26         // the archives could not be staged on the volume
#define UPDT_RC_RECOVER_BACKUP 61  // the recover-patch copy failed on a dual-head system

// The soft checks (-p).
#define UPDT_RC_SOFT_CHECK 62  // the user must be told, or the check failed

// Any mode that changes the unit.
#define UPDT_RC_BUSY 70    // another update is running on this unit; nothing was done
#define UPDT_RC_SIGNAL 71  // the run was ended by TERM, HUP or INT

// The rollback, with the letter of the phase that failed; the cause is in the update log and syslog.
#define UPDT_RC_ROLLBACK_FAILED \
  73  // the rollback could not put every boot image back; the partition holds whole images, old or new
