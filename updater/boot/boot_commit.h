// The boot images' prepare-then-commit: the install writes each new file beside the live one as
// ".<name>.new" and verifies those; only the commit, once everything else has succeeded, renames them
// over the live names, back to back, with a marker on the partition while it runs. Until then the
// partition boots the old images; a cut run leaves temporaries that the next run removes first.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "boot_image_table.h"
#include "boot_paths.h"

/// On the boot partition while a commit runs.
#define UPDT_BOOT_COMMIT_MARKER ".commit-in-progress"

/// Removes from the mounted boot partition the temporaries of every name of the boot image table and
/// the commit marker: what a run cut short left, or what an install that does not go on wrote. Each
/// logged with why. Never touches a live name.
void UPDTBootLeftoversRemove(const char* mount, const char* why);

#define UPDT_BOOT_LEFT_BY_CUT_RUN "left by an update that did not finish"

/// Blocks a file of size bytes takes on the file system of fd, with a margin for the blocks that map
/// them, and the blocks free there. false when the file system cannot be asked.
struct UPDT_BOOT_ROOM {
  uint64_t needed = 0;
  uint64_t free = 0;
  uint64_t block = 1;
};
bool UPDTBootRoomFor(int fd, off_t size, UPDT_BOOT_ROOM* room);

/// Whether the partition mounted at paths->mount holds the temporaries of the present rows beside the
/// live files (logged when not).
bool UPDTBootRoomForPrepared(const UPDT_BOOT_PATHS* paths, const PLIM_BOOT_IMAGE* table, int count);

/// Writes the commit marker (flushed, with its directory). 0, or -1 (logged).
int UPDTBootCommitMark(const char* mount);
/// Removes the commit marker and flushes the directory. 0, or -1 (logged).
int UPDTBootCommitUnmark(const char* mount);

/// The commit of the prepared images: each temporary renamed over its live name, back to back, the
/// directory flushed, then the names the patch removes are removed and the partition flushed. 0, or
/// -1 (logged) with the renames done so far in place.
int UPDTBootCommitImages(const UPDT_BOOT_PATHS* paths, const PLIM_BOOT_IMAGE* table, int count, int small_update);
