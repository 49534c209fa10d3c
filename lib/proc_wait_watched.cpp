#include <sys/wait.h>

#include "wlib/owners.h"
#include "wlib/proc.h"

pid_t WLIBCProcWaitWatched(pid_t pid, int* status, int period_ms, WLIB_PROC_WATCH_FN watch, void* context) {
  if (!watch || period_ms < 1) return wlib::WaitRetrying(pid, status);
  // The caller keeps the child: it is neither killed nor left unwaited for here.
  wlib::Process child = wlib::Process::Adopt(pid, WLIB_FORK_OUTLIVE_RUN);
  const wlib::Process::WaitResult result = child.WaitWatched(period_ms, watch, context);
  const int err = errno;
  if (result == wlib::Process::WaitResult::kEnded) *status = child.status();
  child.Release();
  errno = err;
  return result == wlib::Process::WaitResult::kEnded ? pid : -1;
}
