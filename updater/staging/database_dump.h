// The database dump that old installed builds need before their database is upgraded.
#pragma once

#include "build_thresholds.h"

#define UPDT_DB_DUMP_SCRIPT "/tmp/.@DDPGDUMP.sh"

/// The database dump that installed builds below UPDT_DB_DUMP_BUILD need before their database is upgraded.
/// installed_build: the installed VERSION's build number as written there; null when it could not
/// be read (logged; nothing is dumped).
void UPDTDatabaseDump(const char* installed_build);

/// The dump script's exact text.
const char* UPDTDatabaseDumpScript(void);
