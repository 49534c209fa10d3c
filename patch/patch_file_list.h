// The patch directory as the recover-patch copy sees it: the list of its ordinary files.
#pragma once
#include <cstddef>

#include "patch_files.h"

#define WLIB_PATCH_FILE_NAME_SIZE 64  // one slot of a patch file list

/// Lists the regular files of dir (in the directory's own order) into names, size bytes of
/// 64-byte slots, leaving out kPatchFilesNotRecovered; a longer name is cut to its slot. *count receives the number of
/// names. 0; -1 for a null argument or size 0, -5 when dir cannot be opened, -7 when the slots run out (the names so
/// far are filled in).
int WLIBSystemPatchFileGet(const char* dir, char (*names)[WLIB_PATCH_FILE_NAME_SIZE], size_t size, int* count);
