// Owners of what a step takes from the system: descriptors, streams, directories, mount tables, heap
// memory and
// child processes. Each gives its resource back on every path out of the scope that holds it, unless
// it was handed on (Release) or closed early with the result examined (Close). C++ only.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "wlib/proc.h"

namespace wlib {

// A descriptor, closed on every path unless released.
struct Fd {
  int fd;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  /// close(2)'s result, for a caller that must know the data reached the file.
  int Close() {
    int rc = close(fd);
    fd = -1;
    return rc;
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
  void Reset(int f = -1) {
    if (fd >= 0) close(fd);
    fd = f;
  }
};

// A stream, closed with CloseFn on every path unless closed earlier.
template <int (*CloseFn)(FILE*)>
struct StreamOwner {
  FILE* f;
  explicit StreamOwner(FILE* p = nullptr) : f(p) {}
  ~StreamOwner() {
    if (f) CloseFn(f);
  }
  StreamOwner(const StreamOwner&) = delete;
  StreamOwner& operator=(const StreamOwner&) = delete;
  int Close() {
    int rc = CloseFn(f);
    f = nullptr;
    return rc;
  }
};

inline int CloseFile(FILE* f) { return fclose(f); }

// A standard-library stream.
using File = StreamOwner<CloseFile>;
// A stream of WLIBCProcPopen: closing it also waits for its child and gives its wait status.
using Pipe = StreamOwner<WLIBCProcPclose>;

// A directory stream opened with opendir.
struct Dir {
  DIR* dir;
  explicit Dir(DIR* d = nullptr) : dir(d) {}
  ~Dir() {
    if (dir) closedir(dir);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
};

// A mount table opened with setmntent.
struct MountTable {
  FILE* fp;
  ~MountTable() {
    if (fp) endmntent(fp);
  }
};

// Memory from malloc, strdup and the like.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
template <typename T>
using Malloced = std::unique_ptr<T, FreeDeleter>;
using CString = Malloced<char>;

// A growable heap buffer in the form getline() manages.
struct HeapBuf {
  char* p = nullptr;
  size_t cap = 0;
  HeapBuf() = default;
  HeapBuf(const HeapBuf&) = delete;
  HeapBuf& operator=(const HeapBuf&) = delete;
  ~HeapBuf() { free(p); }
  bool Reserve(size_t n) {
    if (n <= cap) return true;
    char* q = static_cast<char*>(realloc(p, n));
    if (!q) return false;
    p = q;
    cap = n;
    return true;
  }
  void Swap(HeapBuf& other) {
    char* q = p;
    size_t c = cap;
    p = other.p;
    cap = other.cap;
    other.p = q;
    other.cap = c;
  }
};

/// Writes all len bytes, repeating interrupted and partial writes. false on any other failure.
inline bool WriteAll(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

/// A stream on fd; null, with fd closed, when none can be attached.
inline FILE* StreamFromFd(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode);
  if (!f) close(fd);
  return f;
}

/// Milliseconds on the monotonic clock: for waits that a change of the wall clock must not stretch.
inline int64_t MonotonicMillis() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/// waitpid for one child, repeated while a signal interrupts it.
inline pid_t WaitRetrying(pid_t pid, int* status) {
  pid_t rc;
  do {
    rc = waitpid(pid, status, 0);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Where a started program's standard output goes (WLIB_EXEC_OUT_* options), opened by the child.
struct ExecOutput {
  const char* path;
  int options;
};

// A descriptor a started program keeps open across its exec (its close-on-exec flag is cleared in the
// child alone; not with WLIB_FORK_CLOSE_FDS). As the program, it is what runs, as fexecve runs it: the
// very file that was opened and checked, whatever its path names meanwhile (a script's interpreter
// reads it through /dev/fd/N, which is why it stays open).
struct ExecDescriptor {
  int fd;
  bool is_program;
};

// A child process of ours, reaped on every path. One still running when its owner goes is killed
// first (with its process group), unless it was started to outlive the run (WLIB_FORK_OUTLIVE_RUN):
// that one is waited for, however long it takes.
class Process {
 public:
  enum class WaitResult { kEnded, kRunning, kFailed };

  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  /// Forks with WLIBCProcFork(flags) (no daemon) and runs body(context) in the child, which exits with
  /// its result. started() is false when no child could be created.
  static Process Call(int flags, int (*body)(void*), void* context);
  /// Forks with WLIBCProcFork(flags) (no daemon) and runs path with argv (argument zero included,
  /// null-terminated), standard output on out when given. A program that cannot be run (or an output
  /// file that cannot be opened) makes the child exit with exec_failure_status, and exec_error() then
  /// gives the errno of the failed exec (or open). kept: a descriptor the program keeps (see
  /// ExecDescriptor); when it is the program, path only names it.
  static Process Exec(const char* path, const char* const argv[], int flags, const ExecOutput* out,
                      int exec_failure_status, const ExecDescriptor* kept = nullptr);
  /// Takes over a child forked elsewhere (-1: none).
  static Process Adopt(pid_t pid, int flags);

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  /// The errno of a failed exec in the child, 0 when the program ran (Exec only).
  int exec_error() const { return exec_error_; }
  /// The raw wait status, once ended.
  int status() const { return status_; }
  bool ended() const { return reaped_; }

  /// Waits without a time limit. kFailed with errno when the wait failed (ECHILD: reaped elsewhere,
  /// and nothing is left to reap).
  WaitResult Wait();
  /// Waits at most timeout_ms (an end is seen at once), then says whether the child has ended.
  WaitResult WaitFor(int timeout_ms);
  /// Waits without a time limit, calling watch(periods, context) once each period_ms while the child
  /// runs (WLIBCProcWaitWatched). A null watch or a period below 1 gives Wait().
  WaitResult WaitWatched(int period_ms, WLIB_PROC_WATCH_FN watch, void* context);
  /// Ends the child and its process group now (SIGKILL) and reaps it.
  void Kill();
  /// Gives up ownership: the child is no longer waited for or killed here.
  pid_t Release();

 private:
  Process(pid_t pid, int flags);
  WaitResult Reap(int options);
  void Drop();

  pid_t pid_ = -1;
  Fd pidfd_;
  int status_ = 0;
  int exec_error_ = 0;
  bool reaped_ = false;
  bool outlives_run_ = false;
};

}  // namespace wlib
