// The database dump that old installed builds need before their database is upgraded.
#pragma once

#include "build_thresholds.h"

#define UPDT_DB_DUMP_SCRIPT "/tmp/.@DDPGDUMP.sh"

/// The database dump that installed builds below UPDT_DB_DUMP_BUILD need before their database is upgraded.
void UPDTDatabaseDump(void);

/// The dump script's exact text.
const char* UPDTDatabaseDumpScript(void);
