#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "wlib/owners.h"
#include "wlib/proc.h"
#include "wlib_internal.h"

namespace {

// The parent's end of the report pipe: nothing before end of file when the exec succeeded (the
// child's end is close-on-exec), the child's errno when it failed.
int ReadExecError(int fd) {
  int err = 0;
  ssize_t n;
  do {
    n = read(fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

int64_t NowMillis() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

namespace wlib {

Process::Process(pid_t pid, int flags) : pid_(pid), outlives_run_((flags & WLIB_FORK_OUTLIVE_RUN) != 0) {
  // The child's end is seen at once through its process descriptor; without one (an older kernel)
  // at the end of each timed wait.
  if (pid_ > 0) pidfd_.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
}

Process::~Process() { Drop(); }

void Process::Drop() {
  if (!started() || reaped_) return;
  if (outlives_run_) {
    Wait();
  } else {
    Kill();
  }
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      status_(other.status_),
      exec_error_(other.exec_error_),
      reaped_(other.reaped_),
      outlives_run_(other.outlives_run_) {
  other.pid_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this == &other) return *this;
  Drop();
  pid_ = other.pid_;
  pidfd_ = std::move(other.pidfd_);
  status_ = other.status_;
  exec_error_ = other.exec_error_;
  reaped_ = other.reaped_;
  outlives_run_ = other.outlives_run_;
  other.pid_ = -1;
  return *this;
}

Process Process::Adopt(pid_t pid, int flags) { return {pid, flags}; }

Process Process::Call(int flags, int (*body)(void*), void* context) {
  flags &= ~WLIB_FORK_DAEMON;
  pid_t pid = WLIBCProcFork(flags);
  if (pid == 0) _exit(body(context));
  return {pid, flags};
}

Process Process::Exec(const char* path, const char* const argv[], int flags, const ExecOutput* out,
                      int exec_failure_status) {
  flags &= ~WLIB_FORK_DAEMON;
  int ends[2] = {-1, -1};
  const bool reports = pipe2(ends, O_CLOEXEC) == 0;
  Fd report_read(ends[0]);
  Fd report_write(ends[1]);
  // Closing every descriptor must spare the report pipe: it is done here, after the fork.
  const bool close_fds = (flags & WLIB_FORK_CLOSE_FDS) != 0;
  if (close_fds) flags = (flags & ~WLIB_FORK_CLOSE_FDS) | WLIB_FORK_CLOSE_LOCKS;
  pid_t pid = WLIBCProcFork(flags);
  if (pid == 0) {
    if (close_fds) wlib_internal::CloseDescriptorsFromThree(report_write.fd);
    if (!out || wlib_internal::RedirectOutput(*out)) execv(path, const_cast<char* const*>(argv));
    int err = errno;
    if (reports) WriteAll(report_write.fd, reinterpret_cast<const char*>(&err), sizeof err);
    _exit(exec_failure_status);
  }
  Process child(pid, flags);
  if (pid > 0 && reports) {
    report_write.Close();
    child.exec_error_ = ReadExecError(report_read.fd);
  }
  return child;
}

Process::WaitResult Process::Reap(int options) {
  if (reaped_) return WaitResult::kEnded;
  if (!started()) {
    errno = ECHILD;
    return WaitResult::kFailed;
  }
  for (;;) {
    pid_t rc = waitpid(pid_, &status_, options);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return WaitResult::kRunning;
    if (rc == pid_) {
      reaped_ = true;
      pidfd_.Reset();
      return WaitResult::kEnded;
    }
    // Reaped elsewhere: nothing is left to wait for or to kill.
    if (errno == ECHILD) reaped_ = true;
    return WaitResult::kFailed;
  }
}

Process::WaitResult Process::Wait() { return Reap(0); }

Process::WaitResult Process::WaitFor(int timeout_ms) {
  WaitResult r = Reap(WNOHANG);
  if (r != WaitResult::kRunning) return r;
  struct pollfd end = {pidfd_.fd, POLLIN, 0};
  poll(&end, pidfd_.fd >= 0 ? 1 : 0, timeout_ms);  // an interruption: look again at once
  return Reap(WNOHANG);
}

Process::WaitResult Process::WaitWatched(int period_ms, WLIB_PROC_WATCH_FN watch, void* context) {
  if (!watch || period_ms < 1) return Wait();
  const int64_t start = NowMillis();
  int reported = 0;
  for (;;) {
    const int64_t elapsed = NowMillis() - start;
    const auto due = static_cast<int>(elapsed / period_ms);
    if (due > reported) {
      reported = due;
      watch(reported, context);
      continue;
    }
    int64_t left = static_cast<int64_t>(reported + 1) * period_ms - elapsed;
    if (pidfd_.fd < 0 && left > 1000) left = 1000;
    WaitResult r = WaitFor(static_cast<int>(left));
    if (r != WaitResult::kRunning) return r;
  }
}

void Process::Kill() {
  if (!started() || reaped_) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  Wait();
}

pid_t Process::Release() {
  pid_t pid = pid_;
  pid_ = -1;
  pidfd_.Reset();
  return pid;
}

}  // namespace wlib
