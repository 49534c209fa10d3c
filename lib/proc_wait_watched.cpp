#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "wlib/proc.h"
#include "wlib_internal.h"

namespace {
constexpr const char kWlibModule[] = "proc_wait_watched";
}

namespace {

int64_t NowMillis() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

pid_t WLIBCProcWaitWatched(pid_t pid, int* status, int period_ms, WLIB_PROC_WATCH_FN watch, void* context) {
  if (!watch || period_ms < 1) return wlib_internal::WaitRetrying(pid, status);
  // The child's end is seen at once through its process descriptor; without one (an older kernel)
  // within a second.
  wlib_internal::Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  const int64_t start = NowMillis();
  int reported = 0;
  for (;;) {
    pid_t rc = waitpid(pid, status, WNOHANG);
    if (rc < 0 && errno == EINTR) continue;
    if (rc != 0) return rc;
    const int64_t elapsed = NowMillis() - start;
    const auto due = static_cast<int>(elapsed / period_ms);
    if (due > reported) {
      reported = due;
      watch(reported, context);
      continue;
    }
    int64_t left = static_cast<int64_t>(reported + 1) * period_ms - elapsed;
    if (pidfd.fd < 0 && left > 1000) left = 1000;
    struct pollfd child = {pidfd.fd, POLLIN, 0};
    poll(&child, pidfd.fd >= 0 ? 1 : 0, static_cast<int>(left));  // an interruption: look again
  }
}
