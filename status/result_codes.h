// Every status the program ends with, in one table. The update writes its status, negated, into the
// final progress record and the update-log line "Failed to accomplish the update! (errno = <status>)";
// the short modes return theirs as the exit status.
//
// One row per meaning: X(name, status, letter, meaning). letter is the final record's letter the row
// belongs to, "" when the status alone tells. A status with two meanings has two rows, told apart by
// the letter. The build turns the table into status-table.json for the tools that explain statuses.
#pragma once

// clang-format off
#define UPDT_STATUS_TABLE(X) \
  /* Start-up and the patch directory. */ \
  X(UPDT_RC_DIR_OPEN, 1, "", "the directory the program was started in cannot be opened") \
  X(UPDT_RC_DIR_RETURN, 2, "", "the program could not return to that directory at the end") \
  X(UPDT_RC_CHDIR, 3, "", "the patch directory (or the -f/-b directory) cannot be entered; the update " \
                          "service found no patch directory, or no updater in it") \
  /* An option error ends with the record A:-21 and the exit status 255 (-1). */ \
  X(UPDT_RC_OPTION, 21, "A", "an option error (the updater's or the update service's): final record A:-21, " \
                             "exit status 255 (-1)") \
  /* Pre-checks. */ \
  X(UPDT_RC_ROOT_MOUNT, 5, "A", "network install: the disks' system partition cannot be mounted") \
  X(UPDT_RC_SYS_VERSION, 6, "A", "the installed VERSION cannot be read or is invalid") \
  X(UPDT_RC_PATCH_VERSION, 7, "A", "the patch VERSION is missing, unreadable or invalid") \
  X(UPDT_RC_SYS_UNIQUE, 8, "A", "the installed information file has no unique") \
  X(UPDT_RC_PATCH_UNIQUE, 9, "A", "the patch VERSION has no unique") \
  X(UPDT_RC_NOT_NEWER, 10, "A", "the patch's build is not newer than the installed one") \
  X(UPDT_RC_MODEL, 12, "A", "the patch is for another model") \
  X(UPDT_RC_UPGRADE_PATH_BAD, 13, "A", "no work list, or a major version of 1 or less") \
  X(UPDT_RC_NO_SPACE, 16, "A", "not enough room on the system partition or the data volumes") \
  X(UPDT_RC_UPGRADE_FIRST, 20, "A", "an intermediate release or package removal is needed; see extramsg") \
  X(CCC_RC_PREPARE_2, 56, "A", "the cluster gate's prepare program exited with 2") \
  X(CCC_RC_FAILED, 57, "A", "the cluster gate was undecidable, not runnable, or failed otherwise") \
  X(CCC_RC_PREPARE_3, 58, "A", "the cluster gate's prepare program exited with 3") \
  X(UPDT_RC_NOT_AUTHENTIC, 72, "A", "the unit trusts keys and the patch is not signed by one, or changed; or the " \
                                    "update service refused the patch it received") \
  /* The update service (apply-patch) before the patch's updater runs. */ \
  X(UPDT_RC_RECEIVE, 74, "A", "the update service could not receive the patch (I/O, room, network)") \
  /* Boot media. */ \
  X(UPDT_RC_BOOT_BACKUP, 15, "P", "the current images could not be backed up") \
  X(UPDT_RC_BOOT_INSTALL, 16, "P", "the install failed, or no room for the new boot files beside the old") \
  X(UPDT_RC_BOOT_INIT, 19, "P", "a required patch file is missing or not a regular file") \
  X(UPDT_RC_BOOT_MEDIA, 21, "P", "the partition cannot be mounted, the images never verified, the factory " \
                                 "partition or the firmware (also -b) failed") \
  /* Post-action. */ \
  X(UPDT_RC_STAGING, 26, "C", "the archives could not be staged on the volume") \
  X(UPDT_RC_RECOVER_BACKUP, 61, "C", "the recover-patch copy failed on a dual-head system") \
  /* The soft checks (-p). */ \
  X(UPDT_RC_SOFT_CHECK, 62, "", "the user must be told, or the check failed") \
  /* Any mode that changes the unit. */ \
  X(UPDT_RC_BUSY, 70, "", "another update is running on this unit; nothing was done") \
  X(UPDT_RC_SIGNAL, 71, "", "the run was ended by TERM, HUP or INT") \
  /* The rollback, with the letter of the phase that failed; the cause is in the update log and syslog. */ \
  X(UPDT_RC_ROLLBACK_FAILED, 73, "", "the rollback could not put every boot image back; the partition holds " \
                                     "whole images, old or new")
// clang-format on

#define UPDT_STATUS_CONSTANT(name, status, letter, meaning) inline constexpr int name = status;
UPDT_STATUS_TABLE(UPDT_STATUS_CONSTANT)
#undef UPDT_STATUS_CONSTANT
