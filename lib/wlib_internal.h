// Owners and small helpers that several library modules share; not part of the library's interface.
#pragma once
#include <fcntl.h>
#include <mntent.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "wlib/proc.h"

namespace wlib_internal {

// A descriptor, closed on every path unless released.
struct Fd {
  int fd;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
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

// A mount table opened with setmntent.
struct MountTable {
  FILE* fp;
  ~MountTable() {
    if (fp) endmntent(fp);
  }
};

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

/// In a child just forked from parent (the run): the child gets a process group of its own, so that a
/// Ctrl-C meant for the run reaches the run alone, which then ends the step in hand properly; and it is
/// killed when the run dies, ending at once when the run is gone already. A killed run must leave
/// nothing of its own running.
/// own_group false: the caller makes the child a session (and group) leader itself.
inline void BindChildToRun(pid_t parent, bool own_group = true) {
  if (own_group) setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
}

/// waitpid for one child, repeated while a signal interrupts it.
inline pid_t WaitRetrying(pid_t pid, int* status) {
  pid_t rc;
  do {
    rc = waitpid(pid, status, 0);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

struct FreeDeleter {
  void operator()(const char** p) const { free(p); }
};
using ArgVector = std::unique_ptr<const char*[], FreeDeleter>;

/// An argument vector: path, the arguments of ap up to their terminating null, and a null.
/// Null when memory runs out.
inline ArgVector ArgVectorFromList(const char* path, va_list ap) {
  va_list count_ap;
  va_copy(count_ap, ap);
  size_t n = 0;
  while (va_arg(count_ap, const char*)) ++n;
  va_end(count_ap);
  ArgVector argv(static_cast<const char**>(malloc((n + 2) * sizeof(char*))));
  if (!argv) return argv;
  argv[0] = path;
  for (size_t i = 0; i < n; ++i) argv[i + 1] = va_arg(ap, const char*);
  argv[n + 1] = nullptr;
  return argv;
}

}  // namespace wlib_internal
