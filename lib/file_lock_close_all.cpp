/*
 * Closes the lock streams of the calling thread's table and zeroes their counts, keeping the table
 * for reuse. A failed close does not stop the walk.
 */
#include <cstdio>

#include "wlib/locktable.h"

namespace {
constexpr const char kWlibModule[] = "file_lock_close_all";
}

int WLIBCFileLockCloseAll(void) {
  WLIB_LOCK_ENTRY* table = WLIBCFileLockTableGet();
  if (!table) return -1;
  int result = 0;
  for (WLIB_LOCK_ENTRY* entry = table; entry->id != 0; ++entry) {
    entry->count = 0;
    if (entry->stream) {
      if (fclose(entry->stream) != 0) result = -1;
      entry->stream = nullptr;
    }
  }
  return result;
}
