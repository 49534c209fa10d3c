// Staging for the next boot: the root-file-system archive (decompressed or moved, with its checksum
// record) and the package archives go to the top of the data volume under fixed names.
#pragma once
#include "patch_manifest.h"
#include "version_info.h"

/// Each archive of the patch and the name it is staged under at the top of the volume; the
/// root-file-system archive is staged decompressed or as it is. The cleanup removes exactly these.
struct UPDT_STAGED_ARCHIVE {
  const char* source;  // in the patch directory
  const char* staged;  // on the volume
};
#define UPDT_STAGED_ARCHIVE_COUNT 5
extern const UPDT_STAGED_ARCHIVE kUPDTStagedArchives[UPDT_STAGED_ARCHIVE_COUNT];

/// Which rows of kUPDTStagedArchives a staging moved from the patch directory (bit i: row i).
using UPDT_STAGED_MOVES = unsigned int;

/// Stages the archives of workdir onto volume. Only whole archives take the staged names, and only
/// what the staging made itself is kept or replaced there: anything else at a staged name (a link, a
/// FIFO, another user's file or folder) is moved aside. 0 on success; UPDT_RC_STAGING when an archive
/// cannot be decompressed or moved whole, or the root archive's checksum record cannot be written;
/// UPDT_RC_NOT_AUTHENTIC when checked (the root archive as the patch's check saw it) is given and
/// hda1.tgz is no longer that file. *moved (when given) says which archives this call moved out of
/// workdir, also when it fails.
int UPDTStageArchives(const char* workdir, const char* volume, int decompress, const UPDT_PATCH_INFO& patch,
                      UPDT_STAGED_MOVES* moved = nullptr, const UPDT_FILE_IDENTITY* checked = nullptr);

/// Removes the archives the staging step left on volume (never following a link); what the staging did
/// not make is moved aside instead. Failures are logged only.
void UPDTRemoveStagedFiles(const char* volume);

/// Undoes a staging that will not be used: the archives it moved go back into workdir under their
/// names there (a rerun stages them again; removed, they would be lost to it), then the rest is
/// removed from volume. Failures are logged only.
void UPDTUnstageArchives(const char* workdir, const char* volume, UPDT_STAGED_MOVES moved);

/// The sum of the patch's four extract sizes in KiB, saturated at the bounds of the type.
long long UPDTExtractNeed(const UPDT_PATCH_INFO& patch);

/// 1 when free_kib on the volume holds need_kib of extracted archives plus the 10 MiB margin.
bool UPDTDecompressFits(long long need_kib, unsigned long long free_kib);
