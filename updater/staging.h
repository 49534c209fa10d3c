// Staging for the next boot: the root-file-system archive (decompressed or moved, with its checksum
// record) and the package archives go to the top of the data volume under fixed names.
#pragma once
#include "version_info.h"

#define UPDT_DB_DUMP_SCRIPT "/tmp/.@DDPGDUMP.sh"
#define UPDT_DB_DUMP_BUILD 5874  // installed builds below this one dump their database
#define UPDT_REASON_RESET_BUILD "7135"

/// Stages the archives of workdir onto volume. 0 on success, -1 when the root-file-system archive can be
/// neither decompressed nor moved, or its checksum record cannot be written.
int UPDTStageArchives(const char* workdir, const char* volume, int decompress, const UPDT_PATCH_INFO& patch);

/// The sum of the patch's four extract sizes in KiB, saturated at the bounds of the type.
long long UPDTExtractNeed(const UPDT_PATCH_INFO& patch);

/// 1 when free_kib on the volume holds need_kib of extracted archives plus the 10 MiB margin.
bool UPDTDecompressFits(long long need_kib, unsigned long long free_kib);

/// The database dump that installed builds below 5874 need before their database is upgraded.
void UPDTDatabaseDump(void);

/// After a failed update on build 7135: removes "kls-upgrade" from every package service's custom list.
void UPDTServiceReasonReset(void);

/// The dump script's exact text.
const char* UPDTDatabaseDumpScript(void);
