#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wlib/error.h"
#include "wlib/locktable.h"
#include "wlib/log.h"
#include "wlib/proc.h"
#include "wlib_internal.h"

namespace {
constexpr const char kWlibModule[] = "proc_fork";
}

namespace {

// Empties the environment but keeps PATH (and keeps it absent when it was).
void CleanEnvironment() {
  const char* path = getenv("PATH");
  char* saved = path ? strdup(path) : nullptr;
  clearenv();
  if (saved) {
    setenv("PATH", saved, 1);
    free(saved);
  }
}

// Parent side of a daemon fork: the intermediate child must have exited 0.
pid_t AwaitIntermediate(pid_t pid) {
  int status = 0;
  if (wlib::WaitRetrying(pid, &status) < 0) return errno == ECHILD ? 1 : -1;
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 1 : -1;
}

void SetUpChild(int flags, pid_t parent) {
  // A session leader to be must not lead a process group first.
  const bool own_group = !(flags & WLIB_FORK_SETSID);
  if (!(flags & (WLIB_FORK_DAEMON | WLIB_FORK_OUTLIVE_RUN))) {
    wlib_internal::BindChildToRun(parent, own_group);
  } else if ((flags & WLIB_FORK_OUTLIVE_RUN) && own_group) {
    setpgid(0, 0);  // out of the run's process group: a Ctrl-C meant for the run never reaches a flash
  }
  if (flags & WLIB_FORK_RESET_PRIORITY) setpriority(PRIO_PROCESS, 0, 0);
  if (flags & WLIB_FORK_CLEAN_ENV) CleanEnvironment();
  if (flags & (WLIB_FORK_CLOSE_LOCKS | WLIB_FORK_CLOSE_FDS)) WLIBCFileLockCloseAll();
  // Never the caller's standard streams, whatever the flags: a process the program leaves behind
  // would keep them open, and whoever reads the caller's output to its end would wait for it.
  if (WLIBCProcStdioToNull() != 0) WLOG_ERR("cannot open /dev/null, %m: the child keeps its standard streams");
  if (flags & WLIB_FORK_CLOSE_FDS) wlib_internal::CloseDescriptorsFromThree();
  if (flags & WLIB_FORK_DAEMON) {
    pid_t pid = fork();
    if (pid < 0) {
      WLOG_ERR("Failed to fork(). errno=[%d/%m]", errno);
      _exit(255);
    }
    if (pid > 0) _exit(0);
    usleep(1);
  }
  if (flags & WLIB_FORK_SETSID) setsid();
  if ((flags & WLIB_FORK_CHDIR_ROOT) && chdir("/") != 0) WLOG_ERR("chdir / failed, %m");
}

}  // namespace

void wlib_internal::CloseDescriptorsFromThree() {
  struct rlimit limit {};
  unsigned int last = 65535;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    if (limit.rlim_cur <= 3) return;
    last = static_cast<unsigned int>(limit.rlim_cur - 1);
  }
  if (close_range(3, last, 0) == 0) return;
  for (unsigned int fd = 3; fd <= last; ++fd) close(static_cast<int>(fd));
}

pid_t WLIBCProcFork(int flags) {
  fflush(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return WLIB_FAIL(WLIB_ERR_FORK, -1);
  if (pid > 0) return (flags & WLIB_FORK_DAEMON) ? AwaitIntermediate(pid) : pid;
  SetUpChild(flags, parent);
  return 0;
}
