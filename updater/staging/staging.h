// Staging for the next boot: the root-file-system archive (decompressed or moved, with its checksum
// record) and the package archives go to the top of the data volume under fixed names: prepared in a
// folder of the update's own, then given those names at once by the commit.
#pragma once
#include <sys/types.h>

#include "patch_manifest.h"
#include "staged_archives.h"
#include "version_info.h"
#include "wlib/owners.h"

/// The staging folder: everything is staged in it, under the final names, and takes those names at the
/// top of the volume only in UPDTCommitStaging.
#define UPDT_STAGING_FOLDER ".PlimUpgrade.staging"

/// What a staging did, and the folder it did it in, held from its making: the commit and the undo work
/// on that folder whatever name it has by then.
struct UPDT_STAGING {
  UPDT_STAGED_MOVES moved = 0;       // rows whose archive left the patch directory
  UPDT_STAGED_MOVES staged = 0;      // names staged in the folder
  UPDT_STAGED_MOVES kept = 0;        // names an earlier run of this very patch committed: left as they stand
  UPDT_STAGED_MOVES swapped = 0;     // names the commit gave this update's files
  UPDT_STAGED_MOVES superseded = 0;  // names whose earlier staging the commit took into the folder
  bool root_linked = false;
  dev_t root_dev = 0;
  ino_t root_ino = 0;
  wlib::Fd folder;
};

/// Before anything of the patch is checked: a staging folder that a cut run left on volume is undone.
/// What its commit had given final names goes back into the folder and the earlier staging it had
/// taken back to its names; then the archives it had moved go back into workdir when it was staged from
/// this very patch (its VERSION and checksum.plim), or are moved aside on the volume when not. The
/// folder of a finished commit of this very patch says which names at the top are still that patch's:
/// returned, for the staging to leave them as they stand. Failures are logged only.
UPDT_STAGED_MOVES UPDTRecoverStaging(const char* workdir, const char* volume);

/// Stages the archives of workdir into a new staging folder of volume, flushed; nothing at the top of
/// the volume changes but what is moved aside: anything at a staged name that the update did not make
/// (a link, a FIFO, another user's file or folder). staging->kept (from UPDTRecoverStaging) names what
/// is left as it stands. 0 on success; UPDT_RC_STAGING when an archive cannot be decompressed or staged
/// whole, or the root archive's checksum record cannot be written; UPDT_RC_NOT_AUTHENTIC when checked
/// (the root archive as the patch's check saw it) is given and hda1.tgz is no longer that file.
/// *staging says what was done, also on failure.
int UPDTStageArchives(const char* workdir, const char* volume, int decompress, const UPDT_PATCH_INFO& patch,
                      UPDT_STAGING* staging, const UPDT_FILE_IDENTITY* checked = nullptr);

/// The commit of a staging: each name staged in the folder takes its place at the top of volume, what
/// an earlier staging left at a name goes into the folder (root's own) or aside (anything else), the
/// volume flushed, then the root archive staged as it is leaves workdir. Refused (nothing renamed) when
/// the folder lacks what was staged in it. 0, or -1 (logged) with what was renamed recorded in staging.
int UPDTCommitStaging(const char* workdir, const char* volume, UPDT_STAGING* staging);

/// Once the boot files are in place too: the folder keeps only the record of what this patch committed
/// at which names, flushed; what the commit superseded goes. Failures are logged only.
void UPDTFinishStaging(const char* volume, UPDT_STAGING* staging);

/// Undoes a staging that will not be used, commit included: the earlier staging goes back to its
/// names, the archives it moved go back into workdir under their names there (a rerun stages them
/// again; removed, they would be lost to it), then the folder is removed. Nothing else at the top of the
/// volume is touched. Failures are logged only.
void UPDTUnstageArchives(const char* workdir, const char* volume, UPDT_STAGING* staging);

/// The sum of the patch's four extract sizes in KiB, saturated at the bounds of the type.
long long UPDTExtractNeed(const UPDT_PATCH_INFO& patch);

/// 1 when free_kib on the volume holds need_kib of extracted archives plus the 10 MiB margin.
bool UPDTDecompressFits(long long need_kib, unsigned long long free_kib);
