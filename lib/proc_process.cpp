/*
 * Owns a child process: starts or adopts it, waits for it with or without a time limit, and kills
 * or awaits it when the owner goes away. The waits all go through Reap, which notes when the child
 * is gone, so that later calls neither wait for nor signal a pid the system may have given to
 * another process.
 */
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "wlib/error.h"
#include "wlib/owners.h"
#include "wlib/proc.h"
#include "wlib_internal.h"

namespace {
constexpr const char kWlibModule[] = "proc_process";

}  // namespace

namespace wlib {

Process::Process(pid_t pid, int flags) : pid_(pid), outlives_run_((flags & WLIB_FORK_OUTLIVE_RUN) != 0) {
  // The child's end is seen at once through its process descriptor; without one (an older kernel)
  // at the end of each timed wait.
  if (pid_ > 0) pidfd_.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
}

Process::~Process() { Drop(); }

// Settles the child before its owner forgets it; for one that may outlive the run this blocks
// until it ends by itself.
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
  // The source gives up the pid, or its destructor would kill or wait for a child that now belongs
  // here.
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
  // The child must not return into the caller's code; _exit also skips the exit handlers it
  // inherited.
  if (pid == 0) _exit(body(context));
  return {pid, flags};
}

Process Process::Exec(const char* path, const char* const argv[], int flags, const ExecOutput* out,
                      int exec_failure_status, const ExecDescriptor* kept) {
  flags &= ~WLIB_FORK_DAEMON;
  // A kept descriptor cannot be combined with WLIB_FORK_CLOSE_FDS; the pair is refused before
  // anything starts.
  if (kept && (kept->fd < 0 || (flags & WLIB_FORK_CLOSE_FDS))) {
    errno = EINVAL;
    return {-1, flags};
  }
  wlib_internal::ExecChild child(path, argv, flags, out, exec_failure_status, kept);
  pid_t pid = wlib_internal::StartSharingMemory(wlib_internal::RunExecChild, &child);
  if (pid < 0) WLIB_ERROR(WLIB_ERR_FORK);
  Process started(pid, flags);
  if (pid > 0) {
    // The start returns only after the child has exec'd or exited, so what it wrote into the
    // shared object is final.
    child.LogSetUpFailures();
    started.exec_error_ = child.error;
  }
  return started;
}

Process::WaitResult Process::Reap(int options) {
  // Also answers kEnded after the ECHILD case below, whose first call gave kFailed.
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
  // Without a process descriptor, poll watches nothing and just sleeps for the time limit.
  poll(&end, pidfd_.fd >= 0 ? 1 : 0, timeout_ms);  // an interruption: look again at once
  return Reap(WNOHANG);
}

Process::WaitResult Process::WaitWatched(int period_ms, WLIB_PROC_WATCH_FN watch, void* context) {
  if (!watch || period_ms < 1) return Wait();
  const int64_t start = MonotonicMillis();
  int reported = 0;
  for (;;) {
    const int64_t elapsed = MonotonicMillis() - start;
    // Counts whole periods since the start, so late reports are skipped, not queued. With a period
    // of 1000, 3500 ms elapsed and 1 reported, due is 3 and 2 is never passed on; the next wait is
    // then 4000 - 3500 = 500 ms.
    const auto due = static_cast<int>(elapsed / period_ms);
    if (due > reported) {
      reported = due;
      watch(reported, context);
      continue;
    }
    int64_t left = static_cast<int64_t>(reported + 1) * period_ms - elapsed;
    // Without the descriptor an end goes unnoticed until the wait runs out, so no wait is longer
    // than a second.
    if (pidfd_.fd < 0 && left > 1000) left = 1000;
    WaitResult r = WaitFor(static_cast<int>(left));
    if (r != WaitResult::kRunning) return r;
  }
}

void Process::Kill() {
  if (!started() || reaped_) return;
  // The group goes first, in case the child leads one; the second call reaches a child that does
  // not. The pid cannot have been reused, as the child is not yet reaped.
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  Wait();
}

// From here on the caller has to wait for the child; the destructor leaves it alone.
pid_t Process::Release() {
  pid_t pid = pid_;
  pid_ = -1;
  pidfd_.Reset();
  return pid;
}

}  // namespace wlib
