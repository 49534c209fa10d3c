// The run state: set up by main (start-up, options) and by the dispatch (network install), then handed
// to the run mode as a const reference. Nothing below the dispatch reads the singleton.
//
// What each run mode reads:
//   update (default; -g, -r, -x, -s): volume, invocation, group_update, small_update, decompress,
//                                     success_as_s, emmc_boot, network_install
//   -d (network install only):        volume (there: the patch directory), network_install
//   -a:                               recover_root
//   -p:                               program_path, language
//   -k pre|post:                      pre_hook, post_hook
//   -f, -b:                           nothing: they run inside the option parse, from their directory
#pragma once

struct UPDT_RUN_STATE {
  // The data volume of the update (-v, -r; -g on an eMMC-boot model: "/tmp"): staging, backup folder,
  // cleanup, and the patch directory "<volume>/upd@te" when the program was started by a bare name.
  // With -d it holds the patch directory to compare with the disks instead.
  char volume[32];          // "/volume1" by default
  char language[8];         // "enu" by default; -p reads its texts in this language
  char program_path[1024];  // argv[0], kept with -p for the soft checks
  char recover_root[32];    // -a
  const char* invocation;   // argv[0] as given; the update finds the patch directory from it
  int group_update;         // -g
  int emmc_boot;            // platform flag, read at start-up
  int network_install;      // no /initrd; set by the dispatch
  int decompress;           // -x
  int success_as_s;         // -s
  int small_update;         // -r
  int disk_check;           // -d
  int recover_check;        // -a
  int soft_check;           // -p
  int pre_hook;             // -k pre
  int post_hook;            // -k post
};

/// The one run state of this process, for main to set up and hand on.
UPDT_RUN_STATE& UPDTRunState();

/// Clears every field and sets the defaults: volume "/volume1", language "enu".
void UPDTRunStateReset(UPDT_RUN_STATE& state);
