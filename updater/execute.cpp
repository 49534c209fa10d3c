#include "execute.h"

#include "wlib/log.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "updater";
}

int UPDTExecute(const char* cmd) {
  if (!cmd) return -1;
  // The shell runs as a child of the library rather than through system(): it dies with the run and
  // never gets the caller's standard streams.
  int value = WLIBCProcExecl("/bin/sh", 0, "-c", cmd, static_cast<const char*>(nullptr));
  if (value == 0) return 0;
  WLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, cmd, value);
  return -1;
}
