// The default run mode: the update itself.
#pragma once

#include "run_state.h"

/// The default mode: applies the patch in the directory the program was started from.
int UPDTUpdateRun(const UPDT_RUN_STATE& run);
