// The set-up of a program's child process as the fork flags ask, done in a child that shares the
// caller's memory (StartSharingMemory): the caller prepares everything that would allocate (the
// environment, the lock files to close) and logs afterwards what the child could not do.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "wlib/log.h"
#include "wlib/proc.h"
#include "wlib_internal.h"

namespace {
constexpr const char kWlibModule[] = "proc_exec";
}

namespace wlib_internal {

ExecChild::ExecChild(const char* path, const char* const argv[], int flags, const wlib::ExecOutput* out,
                     int failure_status, const wlib::ExecDescriptor* kept)
    : path(path), argv(argv), flags(flags), parent(getpid()), out(out), failure_status(failure_status), kept(kept) {
  envp = environ;
  if (flags & WLIB_FORK_CLEAN_ENV) {
    // Empty but for PATH (and without it when it is not set).
    const char* search = getenv("PATH");
    if (search) path_entry_ = std::string("PATH=") + search;
    clean_env_[0] = search ? path_entry_.c_str() : nullptr;
    clean_env_[1] = nullptr;
    envp = const_cast<char* const*>(clean_env_);
  }
}

void ExecChild::LogSetUpFailures() const {
  if (null_error != 0) {
    errno = null_error;
    WLOG_ERR("cannot open /dev/null, %m: the child keeps its standard streams");
  }
  if (chdir_error != 0) {
    errno = chdir_error;
    WLOG_ERR("chdir / failed, %m");
  }
  if (output_failed) {
    errno = error;
    WLOG_ERR("Failed to open '%s' for output, %m", out->path);
  }
}

int RunExecChild(void* context) {
  auto* c = static_cast<ExecChild*>(context);
  const int flags = c->flags;
  // A session leader to be must not lead a process group first.
  const bool own_group = !(flags & WLIB_FORK_SETSID);
  if (!(flags & WLIB_FORK_OUTLIVE_RUN)) {
    BindChildToRun(c->parent, own_group);
  } else if (own_group) {
    setpgid(0, 0);  // out of the run's process group: a Ctrl-C meant for the run never reaches a flash
  }
  if (flags & WLIB_FORK_RESET_PRIORITY) setpriority(PRIO_PROCESS, 0, 0);
  c->locks.CloseAll();
  // Never the caller's standard streams, whatever the flags (see WLIBCProcFork).
  if (WLIBCProcStdioToNull() != 0) c->null_error = errno;
  if (flags & WLIB_FORK_CLOSE_FDS) CloseDescriptorsFromThree();
  if (flags & WLIB_FORK_SETSID) setsid();
  if ((flags & WLIB_FORK_CHDIR_ROOT) && chdir("/") != 0) c->chdir_error = errno;
  if (c->out && !RedirectOutputQuietly(*c->out)) {
    c->error = errno;
    c->output_failed = true;
    _exit(c->failure_status);
  }
  if (c->kept) {
    // The child's descriptor table is its own: the caller's copy stays close-on-exec.
    if (fcntl(c->kept->fd, F_SETFD, 0) != 0) {
      c->error = errno;
      _exit(c->failure_status);
    }
    if (c->kept->is_program) {
      fexecve(c->kept->fd, const_cast<char* const*>(c->argv), c->envp);
      c->error = errno;
      _exit(c->failure_status);
    }
  }
  execve(c->path, const_cast<char* const*>(c->argv), c->envp);
  c->error = errno;
  _exit(c->failure_status);
}

}  // namespace wlib_internal
