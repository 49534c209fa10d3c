/*
 * Runs a program with up to four arguments; the first null one ends the list, hiding any after it.
 */
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "proc_exec_quiet";
}

int WLIBCProcExecQuiet(const char* path, const char* arg1, const char* arg2, const char* arg3, const char* arg4) {
  return WLIBCProcExecl(path, WLIB_FORK_QUIET_FLAGS, arg1, arg2, arg3, arg4, static_cast<const char*>(nullptr));
}
