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

#include "archive_zstd.h"
#include "progress.h"
#include "run_signals.h"
#include "wlib/archive.h"
#include "wlib/checksum_feed.h"
#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib/owners.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr int kPollMillis = 1000;
// How long the wait lasts when the checksum tool has had everything written so far.
constexpr int kFeedMillis = 2;
constexpr size_t kErrorTextMax = 4096;
constexpr int kErrorLinesMax = 16;

struct Decompression {
  int source;
  int target;
  int errors;                // the decompressor's messages
  const char* const* argv;   // xz's arguments; none: zstd, in the child itself
  uint64_t zstd_window_max;  // the largest window a zstd frame may ask for
};

// The child that decompresses: zstd in itself, or xz with standard input on the archive and output
// on the new file, waited for. 0 when it succeeded; xz's exit status, 1 when it did not end on its own.
int RunDecompressChild(void* job) {
  const auto* d = static_cast<const Decompression*>(job);
  if (d->argv == nullptr) return UPDTZstdDecompress(d->source, d->target, d->errors, d->zstd_window_max);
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

// The limit the process's address space and control group set on the decompressor's memory, 0 for none.
uint64_t DecompressorMemoryLimit() {
  struct rlimit as = {RLIM_INFINITY, RLIM_INFINITY};
  getrlimit(RLIMIT_AS, &as);
  return UPDTThreadMemoryLimit(as.rlim_cur, CgroupMemoryMax());
}

// "--memlimit-mt-decompress=<bytes>" for this process's limits, or empty when none applies.
std::string ThreadMemoryOption() {
  uint64_t limit = DecompressorMemoryLimit();
  if (limit == 0) return {};
  return "--memlimit-mt-decompress=" + std::to_string(limit);
}

// Progress C once a second while the decompressor writes target.
class ProgressReport {
 public:
  ProgressReport(int target, int64_t extract_kib) : target_(target), extract_kib_(extract_kib) {}
  void Tick() {
    if (wlib::MonotonicMillis() < next_) return;
    // The next turn is a second away even without a record: a wait until then must not spin.
    next_ = wlib::MonotonicMillis() + kPollMillis;
    // A patch that declares no extract size gives no meaningful percentage: no record then.
    if (extract_kib_ <= 0) return;
    struct stat st;
    if (fstat(target_, &st) == 0) last_size_ = st.st_size;
    UPDTProgressSet('C', UPDTDecompressProgress(last_size_, extract_kib_));
  }
  int MillisToNext() const {
    int64_t left = next_ - wlib::MonotonicMillis();
    return left < 0 ? 0 : left > kPollMillis ? kPollMillis : static_cast<int>(left);
  }

 private:
  int target_;
  int64_t extract_kib_;
  int64_t last_size_ = 0;
  int64_t next_ = 0;
};

// What the decompressor wrote on its standard error goes to the system log, a line each (the program's
// own standard error is the caller's, which the decompressor's streams never reach); true when it ran
// short of memory (xz says "Cannot allocate memory" or "Memory usage limit reached").
bool LogErrors(int errors) {
  char text[kErrorTextMax + 1];
  ssize_t n = pread(errors, text, kErrorTextMax, 0);
  if (n <= 0) return false;
  text[n] = '\0';
  bool out_of_memory = strcasestr(text, "memory") != nullptr;
  char* rest = text;
  for (int lines = 0; lines < kErrorLinesMax; ++lines) {
    const char* line = strsep(&rest, "\n");
    if (line == nullptr) break;
    if (*line) WLOG_ERR("%s", line);
  }
  return out_of_memory;
}

enum class Outcome { kDone, kFailed, kOutOfMemory };

// The decompressor's child runs while the checksum tool takes in what it has written; the wait is
// short while the tool keeps up, and as before (up to the next progress record) once it cannot.
wlib::Process::WaitResult Follow(wlib::Process& child, wlib::ChecksumFeed& feed, ProgressReport& progress) {
  wlib::Process::WaitResult state = child.WaitFor(0);
  while (state == wlib::Process::WaitResult::kRunning) {
    // Asked to stop: the decompression (the child and xz) ends now.
    if (UPDTSignalCaught() != 0) {
      child.Kill();
      return wlib::Process::WaitResult::kFailed;
    }
    progress.Tick();
    switch (feed.Give()) {
      case wlib::ChecksumFeed::Step::kGave: state = child.WaitFor(0); break;
      case wlib::ChecksumFeed::Step::kFull:
        feed.WaitForRoom(kFeedMillis);
        state = child.WaitFor(0);
        break;
      case wlib::ChecksumFeed::Step::kCaughtUp: state = child.WaitFor(kFeedMillis); break;
      case wlib::ChecksumFeed::Step::kFailed: state = child.WaitFor(progress.MillisToNext()); break;
    }
  }
  return state;
}

// The checksum tool's result for the whole of target once the decompressor ended well; *known is left
// empty when the feed failed (the record then runs the tool on the staged file).
bool FinishFeed(wlib::ChecksumFeed& feed, WLIB_CKSUM_KNOWN* known) {
  wlib::Process::WaitResult state;
  while ((state = feed.Finish(kFeedMillis)) == wlib::Process::WaitResult::kRunning) {
    if (UPDTSignalCaught() != 0) return false;
  }
  if (state == wlib::Process::WaitResult::kEnded) {
    *known = *feed.result();
  } else {
    WLOG_ERR("the checksum tool could not take the archive in as it was written: it reads the staged file");
  }
  return true;
}

// One run of the decompressor over the whole archive into target (emptied first): xz with argv, or
// zstd when argv is null; the checksum tool reads target meanwhile.
Outcome RunDecompressor(int source, int target, const char* const argv[], int64_t extract_kib, WLIB_CKSUM_KNOWN* known,
                        uint64_t zstd_window_max = 0) {
  *known = {};
  wlib::Fd errors(memfd_create("decompress-errors", MFD_CLOEXEC));
  if (errors.fd < 0 || lseek(source, 0, SEEK_SET) != 0 || ftruncate(target, 0) != 0 ||
      lseek(target, 0, SEEK_SET) != 0) {
    WLOG_ERR("failed to prepare the decompression [%m]");
    return Outcome::kFailed;
  }
  Decompression job{source, target, errors.fd, argv, zstd_window_max};
  wlib::Process child = wlib::Process::Call(WLIB_FORK_CLOSE_LOCKS, RunDecompressChild, &job);
  if (!child.started()) {
    WLOG_ERR("WLIBCProcFork fail" WLIB_ERR_FMT, WLIB_ERR_ARGS);
    return Outcome::kFailed;
  }
  // Started after the decompressor, which therefore holds no end of the tool's pipe.
  wlib::ChecksumFeed feed(target);
  ProgressReport progress(target, extract_kib);
  wlib::Process::WaitResult state = Follow(child, feed, progress);
  if (state == wlib::Process::WaitResult::kFailed) {
    if (UPDTSignalCaught() == 0) WLOG_ERR("failed to wait for the decompression [%m]");
    return Outcome::kFailed;
  }
  bool out_of_memory = LogErrors(errors.fd);
  if (WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0) {
    return FinishFeed(feed, known) ? Outcome::kDone : Outcome::kFailed;
  }
  return out_of_memory ? Outcome::kOutOfMemory : Outcome::kFailed;
}

// xz on every core when the archive is in several blocks, its threads' memory bounded by the
// process's limits (xz then goes on with fewer threads rather than fail); should the threads still
// not fit, once more on one thread.
bool DecompressXz(int source, int target, const char* shown, int64_t extract_kib, WLIB_CKSUM_KNOWN* known) {
  std::string memlimit = ThreadMemoryOption();
  const char* threaded[] = {"xz", "-T0", "-cd", nullptr, nullptr};
  if (!memlimit.empty()) {
    threaded[2] = memlimit.c_str();
    threaded[3] = "-cd";
  }
  Outcome outcome = RunDecompressor(source, target, threaded, extract_kib, known);
  if (outcome == Outcome::kOutOfMemory) {
    WLOG_ERR("xz ran out of memory with several threads: decompressing %s on one", shown);
    const char* const single[] = {"xz", "-T1", "-cd", nullptr};
    outcome = RunDecompressor(source, target, single, extract_kib, known);
  }
  return outcome == Outcome::kDone;
}

uint64_t ZstdWindowMax() {
  uint64_t limit = DecompressorMemoryLimit();
  return limit != 0 && limit < WLIBC_ZSTD_WINDOW_MAX ? limit : WLIBC_ZSTD_WINDOW_MAX;
}

bool DecompressZstd(int source, int target, int64_t extract_kib, uint64_t window_max, WLIB_CKSUM_KNOWN* known) {
  return RunDecompressor(source, target, nullptr, extract_kib, known, window_max) == Outcome::kDone;
}

// The archive's codec from its first bytes; for zstd, the window its first frame asks for must be
// within window_max. false with the reason logged when the archive must not be decompressed.
bool CodecAcceptable(int source, WLIBC_ARCHIVE_CODEC* codec, uint64_t window_max) {
  unsigned char head[WLIBC_ARCHIVE_HEAD_BYTES];
  ssize_t n = pread(source, head, sizeof head, 0);
  if (n < 0) {
    WLOG_ERR("failed to read hda1.tgz [%m]");
    return false;
  }
  // What is neither zstd nor xz goes to xz, whose message says what is wrong with it, as it always did.
  *codec = WLIBCArchiveCodecOf(head, static_cast<size_t>(n));
  if (*codec != WLIBC_CODEC_ZSTD) return true;
  int64_t window = WLIBCZstdWindowOf(head, static_cast<size_t>(n));
  if (window < 0) {
    WLOG_ERR("hda1.tgz: not a readable zstd archive (its first frame header is damaged)");
    return false;
  }
  if (static_cast<uint64_t>(window) > window_max) {
    WLOG_ERR("hda1.tgz: the zstd archive asks for a window of %lld bytes; at most %llu may be given here",
             static_cast<long long>(window), static_cast<unsigned long long>(window_max));
    return false;
  }
  return true;
}

struct ArchiveJob {
  int source;
  const char* shown_source;
  const char* shown;
  int64_t extract_kib;
  uint64_t window_max;
  WLIBC_ARCHIVE_CODEC codec;
  bool decompressed;  // the decompression itself ended well; what failed after it was putting it in place
  WLIB_CKSUM_KNOWN* known;
};

bool Decompress(int target, void* context) {
  auto* job = static_cast<ArchiveJob*>(context);
  job->decompressed = job->codec == WLIBC_CODEC_ZSTD
                          ? DecompressZstd(job->source, target, job->extract_kib, job->window_max, job->known)
                          : DecompressXz(job->source, target, job->shown, job->extract_kib, job->known);
  // The text the update log's readers search for, from when the step ran through a shell; whatever
  // the codec, it names the command that once did the work.
  if (!job->decompressed) WLOG_ERR("UPDTExecute(/usr/bin/xz -cd %s > %s) fail.", job->shown_source, job->shown);
  return job->decompressed;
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

int UPDTDecompressArchive(int source, const char* shown_source, int dirfd, const char* name, const char* shown,
                          int64_t extract_kib, WLIB_CKSUM_KNOWN* known) {
  *known = {};
  WLIBC_ARCHIVE_CODEC codec = WLIBC_CODEC_UNKNOWN;
  uint64_t window_max = ZstdWindowMax();
  if (!CodecAcceptable(source, &codec, window_max)) return -1;
  ArchiveJob job{source, shown_source, shown, extract_kib, window_max, codec, false, known};
  // A fresh file beside the name, so that nothing a survivor of a killed run still writes is shared.
  WLIB_FILE_REPLACE how = WLIBCFileReplaceHow(0600);
  how.fresh_name = 1;
  WLIB_FILE_REPLACE_RESULT result = WLIBCFileReplaceWith(dirfd, name, &how, Decompress, &job);
  if (result == WLIB_REPLACE_CREATE) {
    WLOG_ERR("failed to create a file beside %s [%m]", shown);
    return -1;
  }
  if (result == WLIB_REPLACE_DONE) return 0;
  *known = {};
  if (job.decompressed || result == WLIB_REPLACE_DIR_FLUSH) {
    WLOG_ERR("failed to put the decompressed archive in place as %s [%m]", shown);
  }
  return -1;
}
