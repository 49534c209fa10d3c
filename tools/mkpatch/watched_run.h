// The long steps of making a patch (archiving and compressing the root file system): a program run
// with its progress shown, and the interruption (INT, TERM) that ends it, so that the caller can
// remove what it made before the process ends by the signal.
#pragma once
#include <string>

/// From now on INT and TERM are caught: the program running under MkpatchRunWatched is stopped at once
/// and MkpatchInterruption() says which signal came, for the caller to clean up and then call
/// MkpatchEndByInterruption().
void MkpatchCatchInterrupts();

/// The signal caught by MkpatchCatchInterrupts, or 0.
int MkpatchInterruption();

/// Ends the process by the signal caught, as it would have ended without the handler.
[[noreturn]] void MkpatchEndByInterruption();

/// What a watched step reads, for its progress line: the bytes it reads of total_bytes.
struct WatchedWork {
  const char* what = "";      // "archiving the root file system"
  long long total_bytes = 0;  // 0: no progress shown
  bool show = false;          // progress on stderr: redrawn in place on a terminal, else a line now and then
};

/// Runs path with argv (argument zero first, null-ended) and its standard output on out_path (null:
/// /dev/null), created new and owner-only; true when it exits 0. Not when interrupted.
bool MkpatchRunWatched(const char* path, const char* const argv[], const char* out_path, const WatchedWork& work);
