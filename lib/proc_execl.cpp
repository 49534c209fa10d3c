#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "wlib/error.h"
#include "wlib/log.h"
#include "wlib/owners.h"
#include "wlib/proc.h"
#include "wlib_internal.h"

namespace {
constexpr const char kWlibModule[] = "proc_execl";
}

namespace {

using wlib_internal::ArgVector;

// Children must stay waitable for the length of the call: an ignored SIGCHLD (or SA_NOCLDWAIT) would
// let the kernel reap them and lose their exit status.
class KeepChildrenWaitable {
 public:
  KeepChildrenWaitable() {
    if (sigaction(SIGCHLD, nullptr, &saved_) != 0) return;
    if (saved_.sa_handler != SIG_IGN && !(saved_.sa_flags & SA_NOCLDWAIT)) return;
    struct sigaction waitable = saved_;
    if (!(waitable.sa_flags & SA_SIGINFO) && waitable.sa_handler == SIG_IGN) waitable.sa_handler = SIG_DFL;
    waitable.sa_flags &= ~SA_NOCLDWAIT;
    changed_ = sigaction(SIGCHLD, &waitable, nullptr) == 0;
  }
  ~KeepChildrenWaitable() {
    if (changed_) sigaction(SIGCHLD, &saved_, nullptr);
  }
  KeepChildrenWaitable(const KeepChildrenWaitable&) = delete;
  KeepChildrenWaitable& operator=(const KeepChildrenWaitable&) = delete;

 private:
  struct sigaction saved_ {};
  bool changed_ = false;
};

}  // namespace

bool wlib_internal::RedirectOutputQuietly(const wlib::ExecOutput& out) {
  int oflags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  oflags |= (out.options & WLIB_EXEC_OUT_APPEND) ? O_APPEND : O_TRUNC;
  if (out.options & WLIB_EXEC_OUT_EXCL) oflags |= O_EXCL;
  int fd = open(out.path, oflags, 0600);
  if (fd < 0) return false;
  if (dup2(fd, STDOUT_FILENO) < 0) return false;
  if ((out.options & WLIB_EXEC_OUT_STDERR) && dup2(fd, STDERR_FILENO) < 0) return false;
  if (fd > STDERR_FILENO) close(fd);
  return true;
}

bool wlib_internal::RedirectOutput(const wlib::ExecOutput& out) {
  if (RedirectOutputQuietly(out)) return true;
  WLOG_ERR("Failed to open '%s' for output, %m", out.path);
  return false;
}

namespace {

// The exit status of a child that ran; -1 when it was ended by a signal or the wait failed, 0 when it
// was reaped elsewhere.
int ExitStatus(wlib::Process& child) {
  if (child.Wait() != wlib::Process::WaitResult::kEnded) return errno == ECHILD ? 0 : -1;
  if (!WIFEXITED(child.status())) return -1;
  return WEXITSTATUS(child.status());
}

// A daemon child is detached: there is nothing of ours to wait for.
int StartDaemon(const char* path, int flags, const char* const* argv, const wlib::ExecOutput* out) {
  pid_t pid = WLIBCProcFork(flags);
  if (pid == 0) {
    if (!out || wlib_internal::RedirectOutput(*out)) execv(path, const_cast<char* const*>(argv));
    _exit(255);
  }
  return pid > 0 ? 0 : -1;
}

int RunAndWait(const char* path, int flags, const char* const* argv, const wlib::ExecOutput* out,
               const wlib::ExecDescriptor* kept) {
  KeepChildrenWaitable waitable;
  int result = -1;
  if (kept && (flags & WLIB_FORK_DAEMON)) {
    WLIB_ERROR(WLIB_ERR_BAD_PARAM);
  } else if (flags & WLIB_FORK_DAEMON) {
    result = StartDaemon(path, flags, argv, out);
  } else {
    wlib::Process child = wlib::Process::Exec(path, argv, flags, out, 255, kept);
    if (child.exec_error() != 0) WLOG_ERR("cannot run %s: %s", path, strerror(child.exec_error()));
    if (child.started()) result = ExitStatus(child);
  }
  if (result < 0) WLIB_ERROR(WLIB_ERR_CHILD);
  return result;
}

// head[0..head_count), then args (null-terminated, may be null), then a null.
ArgVector BuildVector(const char* const head[], size_t head_count, const char* const args[]) {
  size_t n = 0;
  while (args && args[n]) ++n;
  ArgVector argv(static_cast<const char**>(malloc((head_count + n + 1) * sizeof(char*))));
  if (!argv) return argv;
  for (size_t i = 0; i < head_count; ++i) argv[i] = head[i];
  for (size_t i = 0; i < n; ++i) argv[head_count + i] = args[i];
  argv[head_count + n] = nullptr;
  return argv;
}

// path, then args.
ArgVector BuildVector(const char* path, const char* const args[]) { return BuildVector(&path, 1, args); }

// Runs path with a built vector; a null path or a vector that could not be built starts nothing.
int RunVector(const char* path, int flags, const ArgVector& argv, const wlib::ExecOutput* out,
              const wlib::ExecDescriptor* kept = nullptr) {
  if (!path) return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  if (!argv) return WLIB_FAIL(WLIB_ERR_NOMEM, -1);
  return RunAndWait(path, flags, argv.get(), out, kept);
}

}  // namespace

int WLIBCProcExecv(const char* path, int flags, const char* const argv[]) {
  return RunVector(path, flags, BuildVector(path, argv), nullptr);
}

int WLIBCProcFexecv(int fd, const char* name, int flags, const char* const argv[]) {
  if (fd < 0) return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  wlib_internal::ShellScriptStart script;
  if (wlib_internal::ShellScriptStartOf(fd, name, &script)) {
    const wlib::ExecDescriptor sourced{fd, false};
    return RunVector(script.shell, flags, BuildVector(script.head, script.head_count, argv), nullptr, &sourced);
  }
  const wlib::ExecDescriptor program{fd, true};
  return RunVector(name, flags, BuildVector(name, argv), nullptr, &program);
}

int WLIBCProcExecvToFile(const char* path, int flags, const char* const argv[], const char* out_path, int out_options) {
  if (!out_path) return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  wlib::ExecOutput out{out_path, out_options};
  return RunVector(path, flags, BuildVector(path, argv), &out);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): the library's execl-like C interface, a null-ended argument list.
int WLIBCProcExecl(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  ArgVector argv = wlib_internal::ArgVectorFromList(path, ap);
  va_end(ap);
  return RunVector(path, flags, argv, nullptr);
}
