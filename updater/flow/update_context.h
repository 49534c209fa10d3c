// One update's context: built once when the run starts and handed to every step. It holds what the
// steps share (the patch directory, the volume and backup folder, the boot paths and table, the
// version records, the authenticity check, the staging) and the run's progress (status, letter,
// what the rollback must know), and reaches the unit only through its system.
#pragma once

#include <string>

#include "boot_image_table.h"
#include "boot_install.h"
#include "boot_paths.h"
#include "patch_authenticity.h"
#include "run_state.h"
#include "staging.h"
#include "update_system.h"
#include "version_records.h"
#include "wlib/owners.h"

struct UPDT_UPDATE_CONTEXT {
  UPDT_UPDATE_CONTEXT(const UPDT_RUN_STATE& state, UPDTUpdateSystem& system);
  UPDT_UPDATE_CONTEXT(const UPDT_UPDATE_CONTEXT&) = delete;
  UPDT_UPDATE_CONTEXT& operator=(const UPDT_UPDATE_CONTEXT&) = delete;

  const UPDT_RUN_STATE& run;
  UPDTUpdateSystem& sys;  // the lock, the directories, the reports, the mounts and the programs

  // Where the run works.
  wlib::Fd start_dir;        // where the run was started, returned to at the end
  char patch_dir[256] = {};  // the patch directory, also the working directory from its step on
  wlib::Fd patch_fd;         // the patch directory: every patch file is read below it
  std::string backup_dir;    // "<volume>/plimb@ckup"
  UPDT_BOOT_PATHS paths = {};
  PLIM_BOOT_IMAGE table[PLIM_BOOT_IMAGE_COUNT] = {};

  // What the steps read once and share.
  UPDTVersionRecords records;  // the installed and the patch's version records
  UPDT_PATCH_INFO sizes = {};  // the patch record as the size check took it; empty when it did not run
  UPDT_AUTHENTICITY auth;      // the patch's signature and digests, when the unit trusts keys
  UPDT_STAGING staging;        // what the staging moved out of the patch directory

  // How the run stands.
  int status = 0;
  char letter = 'A';
  bool skip_flash = false;               // "noflashupdate": the boot media steps and the rollback are skipped
  UPDT_UNDO undo = UPDT_UNDO::kNothing;  // what the rollback undoes when a step fails from here on
  bool boot_prepared = false;            // new boot images wait on the partition for the commit
  bool committed = false;                // the commit began to rename boot images into place
  bool recover_prepared = false;         // a recover-patch copy waits beside the old one for the commit
  bool keep_backup = false;              // set by the rollback alone: the backup folder stays
};
