// The run modes that the dispatch chooses from, one header each. Each mode returns the status that
// becomes the exit status.
#pragma once

#include "bios.h"           // -b: UPDTBiosUpdate
#include "disk_check.h"     // -d: UPDTDiskCheck
#include "factory.h"        // -f: UPDTFactoryUpdate
#include "hooks.h"          // -k: UPDTRunHooks
#include "recover_patch.h"  // -a: UPDTRecoverPatchCheck
#include "soft_check.h"     // -p: UPDTSoftCheck
#include "update_flow.h"    // the update: UPDTUpdateRun
