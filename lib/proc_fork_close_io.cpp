/*
 * Forks a child that is bound to the parent's pid, read before the fork, and has its standard
 * descriptors put onto /dev/null before the call returns 0 there.
 */
#include <unistd.h>

#include "wlib/error.h"
#include "wlib/log.h"
#include "wlib/proc.h"
#include "wlib_internal.h"

namespace {
constexpr const char kWlibModule[] = "proc_fork_close_io";
}

pid_t WLIBCProcForkCloseIO(void) {
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    WLOG_ERR("fork error, errno=%m");
    WLIB_ERROR(WLIB_ERR_FORK);
    return -1;
  }
  if (pid == 0) {
    wlib_internal::BindChildToRun(parent);
    WLIBCProcStdioToNull();
  }
  return pid;
}
