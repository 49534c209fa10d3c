#include "archive_decompress.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "progress.h"
#include "run_signals.h"
#include "wlib/error.h"
#include "wlib/log.h"
#include "wlib/owners.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr int kPollMillis = 1000;

struct Decompression {
  const char* source;
  const char* target;
};

// The child that runs xz and says in the log when it failed.
int RunDecompressChild(void* job) {
  const auto* d = static_cast<const Decompression*>(job);
  const char* source = d->source;
  const char* target = d->target;
  // Only logged: xz runs by argument vector, its output opened by the child, not through this line.
  char command[4096];
  snprintf(command, sizeof command, "/usr/bin/xz -cd %s > %s", source, target);
  // Every core when the archive is in several blocks (xz 5.4 and later; an older xz takes the option
  // and decompresses on one). xz bounds its threads' memory by a quarter of the RAM and goes on with
  // one thread rather than fail where that does not allow two.
  const char* const argv[] = {"-T0", "-cd", source, nullptr};
  if (WLIBCProcExecvToFile("/usr/bin/xz", WLIB_FORK_CLOSE_LOCKS, argv, target, 0) == 0) return 0;
  // The text the update log's readers search for, from when the step ran through a shell.
  WLOG_ERR("UPDTExecute(%s) fail.", command);
  return 1;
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
  Decompression job{source, target};
  wlib::Process child = wlib::Process::Call(0, RunDecompressChild, &job);
  if (!child.started()) {
    WLOG_ERR("WLIBCProcFork fail" WLIB_ERR_FMT, WLIB_ERR_ARGS);
    return -1;
  }

  int64_t last_size = 0;
  wlib::Process::WaitResult state = child.WaitFor(0);
  while (state == wlib::Process::WaitResult::kRunning) {
    // Asked to stop: the decompression (the child and xz, one process group) ends now.
    if (UPDTSignalCaught() != 0) {
      child.Kill();
      return -1;
    }
    // A patch that declares no extract size gives no meaningful percentage: no record then.
    if (extract_kib > 0) ReportProgress(target, extract_kib, &last_size);
    state = child.WaitFor(kPollMillis);
  }
  if (state == wlib::Process::WaitResult::kFailed) {
    WLOG_ERR("failed to wait for the decompression of %s [%m]", source);
    return -1;
  }
  return WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0 ? 0 : -1;
}
