// The default run mode: the update itself.
#pragma once

#include "run_state.h"

class UPDTUpdateSystem;

/// The default mode: applies the patch in the directory the program was started from.
int UPDTUpdateRun(const UPDT_RUN_STATE& run);

/// The same through the given system (locks, directories, reports, mounts and programs): the run's
/// status, as UPDTUpdateRun returns it.
int UPDTUpdateRunWith(const UPDT_RUN_STATE& run, UPDTUpdateSystem& sys);
