#include "archive_decompress.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "progress.h"
#include "run_signals.h"
#include "wlib/error.h"
#include "wlib/log.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr int kPollMillis = 1000;

[[noreturn]] void RunDecompressChild(const char* source, const char* target) {
  char command[4096];
  snprintf(command, sizeof command, "/usr/bin/xz -cd %s > %s", source, target);
  const char* const argv[] = {"-cd", source, nullptr};
  if (WLIBCProcExecvToFile("/usr/bin/xz", WLIB_FORK_CLOSE_LOCKS, argv, target, 0) == 0) _exit(0);
  WLOG_ERR("UPDTExecute(%s) fail.", command);
  _exit(1);
}

// Waits up to a second for the child to end; returns early as soon as it does.
void AwaitChild(int pidfd) {
  if (pidfd < 0) {
    sleep(1);
    return;
  }
  struct pollfd p = {pidfd, POLLIN, 0};
  while (poll(&p, 1, kPollMillis) < 0 && errno == EINTR) {
  }
}

void ReportProgress(const char* target, int64_t extract_kib, int64_t* last_size) {
  struct stat st;
  if (stat(target, &st) == 0) {
    *last_size = st.st_size;
  } else if (errno != ENOENT) {
    WLOG_ERR("failed to stat %s, err=%m", target);
  }
  UPDTProgressSet('C', UPDTDecompressProgress(*last_size, extract_kib));
}
}  // namespace

int UPDTDecompressProgress(int64_t target_bytes, int64_t extract_kib) {
  if (extract_kib <= 0) return 0;
  int32_t percent = static_cast<int32_t>((target_bytes / 1024) * 100 / extract_kib);
  return static_cast<int>(percent * 0.7);
}

int UPDTDecompressArchive(const char* source, const char* target, int64_t extract_kib) {
  // A fresh file: whatever an earlier, killed run may still hold open is not written to again.
  if (unlink(target) != 0 && errno != ENOENT) WLOG_ERR("failed to remove %s [%m]", target);
  pid_t pid = WLIBCProcForkCloseIO();
  if (pid < 0) {
    WLOG_ERR("WLIBCProcFork fail" WLIB_ERR_FMT, WLIB_ERR_ARGS);
    return -1;
  }
  if (pid == 0) RunDecompressChild(source, target);

  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int64_t last_size = 0;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      WLOG_ERR("failed to wait for the decompression of %s [%m]", source);
      if (pidfd >= 0) close(pidfd);
      return -1;
    }
    // Asked to stop: the decompression (the child and xz, one process group) ends now.
    if (UPDTSignalCaught() != 0) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      if (pidfd >= 0) close(pidfd);
      return -1;
    }
    // A patch that declares no extract size gives no meaningful percentage: no record then.
    if (extract_kib > 0) ReportProgress(target, extract_kib, &last_size);
    AwaitChild(pidfd);
  }
  if (pidfd >= 0) close(pidfd);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}
