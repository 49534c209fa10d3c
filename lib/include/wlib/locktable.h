// The per-thread table of the system-wide lock files. Children never keep these open: a fork handler
// closes them in every child, and the fork flags close them again on request.
#pragma once
#include <cstdint>
#include <cstdio>

#define WLIB_LOCK_DIR "/run/plimsdk/lock/"
#define WLIB_LOCK_TABLE_ENTRIES 28  // followed by an end entry (id 0, empty path)

struct WLIB_LOCK_ENTRY {
  FILE* stream;      // the lock file while this thread holds it open
  const char* path;  // the lock file's path
  uint32_t id;       // one bit per lock
  int32_t count;     // how many times this thread holds the lock
  int32_t count2;    // second hold counter; reset with count in a child
};

/// This thread's table (28 entries and the end entry), created on first use; null on failure
/// (0x0200 out of memory, 0x2A00 when it cannot be attached to the thread).
WLIB_LOCK_ENTRY* WLIBCFileLockTableGet(void);

/// Closes every open lock file of this thread's table and sets the counts to 0.
/// 0, or -1 when the table is unavailable or a close failed.
int WLIBCFileLockCloseAll(void);
