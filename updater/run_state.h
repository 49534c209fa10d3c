// The process-wide run state: set up at start-up and by the options, read by every run mode.
#pragma once

struct UPDT_RUN_STATE {
  char volume[32];          // "/volume1" by default
  char workdir[256];        // directory of the patch, filled by the update flow
  char language[8];         // "enu" by default
  char program_path[1024];  // argv[0], kept with -p for the soft checks
  char recover_root[32];    // -a
  const char* invocation;   // argv[0] as given; locates the patch directory
  int group_update;         // -g
  int emmc_boot;            // platform flag, read at start-up
  int network_install;      // no /initrd
  int decompress;           // -x
  int success_as_s;         // -s
  int small_update;         // -r
  int disk_check;           // -d
  int recover_check;        // -a
  int soft_check;           // -p
  int pre_hook;             // -k pre
  int post_hook;            // -k post
};

/// The one run state of this process.
UPDT_RUN_STATE& UPDTRunState();

/// Clears every field and sets the defaults: volume "/volume1", language "enu".
void UPDTRunStateReset(UPDT_RUN_STATE& state);
