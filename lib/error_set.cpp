/*
 * Holds one error record for the whole process; each set overwrites the one before.
 */
#include "wlib/error.h"

namespace {
struct ErrorRecord {
  int code = 0;
  const char* file = "";
  int line = 0;
};
ErrorRecord g_record;
}  // namespace

void WLIBCErrorSet(int code, const char* file, int line) {
  g_record.code = code;
  // Only the pointer is stored, so the string must outlive the record.
  g_record.file = file ? file : "";
  g_record.line = line;
}

int WLIBCErrorGetCode(void) { return g_record.code; }
const char* WLIBCErrorGetFile(void) { return g_record.file; }
int WLIBCErrorGetLine(void) { return g_record.line; }
