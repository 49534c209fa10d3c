#include "archive_decompress.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "progress.h"
#include "run_signals.h"
#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib/owners.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr int kPollMillis = 1000;
constexpr size_t kErrorTextMax = 4096;

struct Decompression {
  int source;
  int target;
  int errors;  // xz's standard error
  const char* const* argv;
};

// The child that runs xz with standard input on the archive and output on the new file, and waits
// for it: xz's exit status, 1 when it did not end on its own.
int RunDecompressChild(void* job) {
  const auto* d = static_cast<const Decompression*>(job);
  pid_t xz = WLIBCProcForkCloseIO();
  if (xz < 0) return 1;
  if (xz == 0) {
    if (dup2(d->source, STDIN_FILENO) < 0 || dup2(d->target, STDOUT_FILENO) < 0 || dup2(d->errors, STDERR_FILENO) < 0) {
      _exit(126);
    }
    execv("/usr/bin/xz", const_cast<char* const*>(d->argv));
    _exit(127);
  }
  int status = 0;
  while (waitpid(xz, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The control group's memory.max in bytes, 0 when it sets none or cannot be read.
uint64_t CgroupMemoryMax() {
  wlib::File cgroup(fopen("/proc/self/cgroup", "re"));
  if (!cgroup.f) return 0;
  char line[4096];
  while (fgets(line, sizeof line, cgroup.f)) {
    if (strncmp(line, "0::", 3) != 0) continue;
    line[strcspn(line, "\n")] = '\0';
    std::string path = std::string("/sys/fs/cgroup") + (line + 3) + "/memory.max";
    wlib::File max(fopen(path.c_str(), "re"));
    char text[32];
    if (!max.f || !fgets(text, sizeof text, max.f)) return 0;
    char* end = nullptr;
    errno = 0;
    unsigned long long bytes = strtoull(text, &end, 10);  // "max" reads as none
    return end != text && errno == 0 ? bytes : 0;
  }
  return 0;
}

// "--memlimit-mt-decompress=<bytes>" for this process's limits, or empty when none applies.
std::string ThreadMemoryOption() {
  struct rlimit as = {RLIM_INFINITY, RLIM_INFINITY};
  getrlimit(RLIMIT_AS, &as);
  uint64_t limit = UPDTThreadMemoryLimit(as.rlim_cur, CgroupMemoryMax());
  if (limit == 0) return {};
  return "--memlimit-mt-decompress=" + std::to_string(limit);
}

void ReportProgress(int target, int64_t extract_kib, int64_t* last_size) {
  struct stat st;
  if (fstat(target, &st) == 0) *last_size = st.st_size;
  UPDTProgressSet('C', UPDTDecompressProgress(*last_size, extract_kib));
}

// What xz wrote on its standard error, passed on to the program's own; true when it ran short of
// memory (it says "Cannot allocate memory" or "Memory usage limit reached").
bool PassOnErrors(int errors) {
  char text[kErrorTextMax + 1];
  ssize_t n = pread(errors, text, kErrorTextMax, 0);
  if (n <= 0) return false;
  text[n] = '\0';
  if (!wlib::WriteAll(STDERR_FILENO, text, static_cast<size_t>(n))) WLOG_ERR("failed to pass on xz's messages");
  return strcasestr(text, "memory") != nullptr;
}

enum class Outcome { kDone, kFailed, kOutOfMemory };

// One run of xz over the whole archive into target (emptied first).
Outcome RunXz(int source, int target, const char* const argv[], int64_t extract_kib) {
  wlib::Fd errors(memfd_create("xz-errors", MFD_CLOEXEC));
  if (errors.fd < 0 || lseek(source, 0, SEEK_SET) != 0 || ftruncate(target, 0) != 0 ||
      lseek(target, 0, SEEK_SET) != 0) {
    WLOG_ERR("failed to prepare the decompression [%m]");
    return Outcome::kFailed;
  }
  Decompression job{source, target, errors.fd, argv};
  wlib::Process child = wlib::Process::Call(WLIB_FORK_CLOSE_LOCKS, RunDecompressChild, &job);
  if (!child.started()) {
    WLOG_ERR("WLIBCProcFork fail" WLIB_ERR_FMT, WLIB_ERR_ARGS);
    return Outcome::kFailed;
  }
  int64_t last_size = 0;
  wlib::Process::WaitResult state = child.WaitFor(0);
  while (state == wlib::Process::WaitResult::kRunning) {
    // Asked to stop: the decompression (the child and xz) ends now.
    if (UPDTSignalCaught() != 0) {
      child.Kill();
      return Outcome::kFailed;
    }
    // A patch that declares no extract size gives no meaningful percentage: no record then.
    if (extract_kib > 0) ReportProgress(target, extract_kib, &last_size);
    state = child.WaitFor(kPollMillis);
  }
  if (state == wlib::Process::WaitResult::kFailed) {
    WLOG_ERR("failed to wait for the decompression [%m]");
    return Outcome::kFailed;
  }
  bool out_of_memory = PassOnErrors(errors.fd);
  if (WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0) return Outcome::kDone;
  return out_of_memory ? Outcome::kOutOfMemory : Outcome::kFailed;
}

// xz on every core when the archive is in several blocks, its threads' memory bounded by the
// process's limits (xz then goes on with fewer threads rather than fail); should the threads still
// not fit, once more on one thread.
bool Decompress(int source, int target, const char* shown, int64_t extract_kib) {
  std::string memlimit = ThreadMemoryOption();
  const char* threaded[] = {"xz", "-T0", "-cd", nullptr, nullptr};
  if (!memlimit.empty()) {
    threaded[2] = memlimit.c_str();
    threaded[3] = "-cd";
  }
  Outcome outcome = RunXz(source, target, threaded, extract_kib);
  if (outcome == Outcome::kOutOfMemory) {
    WLOG_ERR("xz ran out of memory with several threads: decompressing %s on one", shown);
    const char* const single[] = {"xz", "-T1", "-cd", nullptr};
    outcome = RunXz(source, target, single, extract_kib);
  }
  if (outcome == Outcome::kDone) return true;
  // The text the update log's readers search for, from when the step ran through a shell.
  WLOG_ERR("UPDTExecute(/usr/bin/xz -cd hda1.tgz > %s) fail.", shown);
  return false;
}
}  // namespace

int UPDTDecompressProgress(int64_t target_bytes, int64_t extract_kib) {
  if (extract_kib <= 0) return 0;
  int32_t percent = static_cast<int32_t>((target_bytes / 1024) * 100 / extract_kib);
  return static_cast<int>(percent * 0.7);
}

uint64_t UPDTThreadMemoryLimit(uint64_t as_limit, uint64_t cgroup_max) {
  uint64_t limit = as_limit == RLIM_INFINITY ? 0 : as_limit;
  if (cgroup_max != 0 && (limit == 0 || cgroup_max < limit)) limit = cgroup_max;
  return limit / 2;
}

int UPDTDecompressArchive(int source, int dirfd, const char* name, const char* shown, int64_t extract_kib) {
  char tmp[256];
  wlib::Fd target(WLIBCFileTempAt(dirfd, name, 0600, tmp, sizeof tmp));
  if (target.fd < 0) {
    WLOG_ERR("failed to create a file beside %s [%m]", shown);
    return -1;
  }
  bool staged = Decompress(source, target.fd, shown, extract_kib);
  if (staged &&
      (fsync(target.fd) != 0 || target.Close() != 0 || renameat(dirfd, tmp, dirfd, name) != 0 || fsync(dirfd) != 0)) {
    WLOG_ERR("failed to put the decompressed archive in place as %s [%m]", shown);
    staged = false;
  }
  if (!staged && unlinkat(dirfd, tmp, 0) != 0 && errno != ENOENT) WLOG_ERR("failed to remove %s [%m]", tmp);
  return staged ? 0 : -1;
}
