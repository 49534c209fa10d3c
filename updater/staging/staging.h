// Staging for the next boot: the root-file-system archive (decompressed or moved, with its checksum
// record) and the package archives go to the top of the data volume under fixed names: prepared in a
// folder of the update's own, then given those names at once by the commit.
#pragma once
#include <sys/types.h>

#include "patch_manifest.h"
#include "staged_archives.h"
#include "version_info.h"

/// Which rows of kUPDTStagedArchives a staging moved from the patch directory (bit i: row i).
using UPDT_STAGED_MOVES = unsigned int;

/// The staging folder: everything is staged in it, under the final names, and takes those names at the
/// top of the volume only in UPDTCommitStaging.
#define UPDT_STAGING_FOLDER ".PlimUpgrade.staging"

/// What a staging did: the archives it moved out of the patch directory, and the root archive it
/// staged as that very file (it leaves the patch directory only at the commit).
struct UPDT_STAGING {
  UPDT_STAGED_MOVES moved = 0;
  bool root_linked = false;
  dev_t root_dev = 0;
  ino_t root_ino = 0;
};

/// Stages the archives of workdir into the staging folder of volume (made afresh; one that a cut run
/// left first gives back to workdir the archives it had moved there), flushed; nothing at the top of
/// the volume changes but what is moved aside: anything at a staged name that the update did not make
/// (a link, a FIFO, another user's file or folder). 0 on success; UPDT_RC_STAGING when an archive
/// cannot be decompressed or staged whole, or the root archive's checksum record cannot be written;
/// UPDT_RC_NOT_AUTHENTIC when checked (the root archive as the patch's check saw it) is given and
/// hda1.tgz is no longer that file. *staging (when given) says what was moved, also on failure.
int UPDTStageArchives(const char* workdir, const char* volume, int decompress, const UPDT_PATCH_INFO& patch,
                      UPDT_STAGING* staging = nullptr, const UPDT_FILE_IDENTITY* checked = nullptr);

/// The commit of a staging: every file and folder of the staging folder renamed to its name at the top
/// of volume (a folder of ours there is exchanged with it), the volume flushed, then the root archive
/// staged as it is leaves workdir. 0, or -1 (logged) with what was renamed left in place.
int UPDTCommitStaging(const char* workdir, const char* volume, UPDT_STAGING* staging);

/// Removes the archives the staging step left on volume, and its staging folder (never following a
/// link); what the staging did not make is moved aside instead. Failures are logged only.
void UPDTRemoveStagedFiles(const char* volume);

/// Undoes a staging that will not be used: the archives it moved go back into workdir under their
/// names there, from the staging folder or the top of the volume (a rerun stages them again; removed,
/// they would be lost to it), then the rest is removed. Failures are logged only.
void UPDTUnstageArchives(const char* workdir, const char* volume, UPDT_STAGED_MOVES moved);

/// The sum of the patch's four extract sizes in KiB, saturated at the bounds of the type.
long long UPDTExtractNeed(const UPDT_PATCH_INFO& patch);

/// 1 when free_kib on the volume holds need_kib of extracted archives plus the 10 MiB margin.
bool UPDTDecompressFits(long long need_kib, unsigned long long free_kib);
