// The archives of a patch and the names they are staged under at the top of the data volume, where the
// new system's first boot finds them.
#pragma once

#include "patch_files.h"

#define UPDT_STAGED_ROOT_TAR "PlimUpgrade.tar"        // the root archive, decompressed
#define UPDT_STAGED_ROOT_TAR_GZ "PlimUpgrade.tar.gz"  // the root archive, moved as it is
#define UPDT_STAGED_PACKAGES "PlimUpgradePackages"    // a directory of package archives

/// Each archive of the patch and the name it is staged under at the top of the volume; the
/// root-file-system archive is staged decompressed or as it is. The cleanup removes exactly these.
struct UPDT_STAGED_ARCHIVE {
  const char* source;  // in the patch directory
  const char* staged;  // on the volume
};
#define UPDT_STAGED_ARCHIVE_COUNT 5
extern const UPDT_STAGED_ARCHIVE kUPDTStagedArchives[UPDT_STAGED_ARCHIVE_COUNT];

/// A set of rows of kUPDTStagedArchives (bit i: row i), and, where it names what stands at the staged
/// names, UPDT_STAGED_RECORD for the root archive's record beside them.
using UPDT_STAGED_MOVES = unsigned int;
#define UPDT_STAGED_RECORD (1U << UPDT_STAGED_ARCHIVE_COUNT)
