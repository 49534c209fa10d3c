/*
 * Runs a program with its standard input or its output joined to the caller by a pipe, and later
 * closes the stream and collects the exit status. Opening parses the mode, makes the pipe, starts
 * the child in the caller's own memory and records stream and pid on a global list. Closing
 * searches that list to learn which pid to wait for. The child walks the same list to close the
 * caller ends of other pipes, so the list is locked around the start too.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <memory>

#include "wlib/error.h"
#include "wlib/log.h"
#include "wlib/proc.h"
#include "wlib_internal.h"

namespace {
constexpr const char kWlibModule[] = "proc_popen";
}

namespace {

// The pipe streams opened here and not yet closed, newest first.
struct PipeNode {
  FILE* stream;
  int32_t pid;
  PipeNode* next;
};

// Guarded by g_pipes_lock. The child reads it without locking, because the thread that started it
// holds the lock for it.
PipeNode* g_pipes = nullptr;
std::atomic<int32_t> g_pipes_lock{0};

class PipeListLock {
 public:
  // Spins for 65536 tries, then yields the processor before spinning again, so that a holder that
  // lost its processor can run and let go.
  PipeListLock() {
    for (;;) {
      for (int i = 0; i < 65536; ++i) {
        if (g_pipes_lock.exchange(1, std::memory_order_acquire) == 0) return;
      }
      sched_yield();
    }
  }
  ~PipeListLock() { g_pipes_lock.store(0, std::memory_order_release); }
  PipeListLock(const PipeListLock&) = delete;
  PipeListLock& operator=(const PipeListLock&) = delete;
};

using wlib::Fd;

struct Mode {
  bool read = false;
  bool write = false;
  bool cloexec = false;
  bool both = false;         // B
  bool stderr_only = false;  // E
};

bool ParseMode(const char* text, Mode* mode) {
  for (const char* c = text; *c; ++c) {
    switch (*c) {
      case 'r': mode->read = true; break;
      case 'w': mode->write = true; break;
      case 'e': mode->cloexec = true; break;
      case 'B': mode->both = true; break;
      case 'E': mode->stderr_only = true; break;
      default: return false;
    }
  }
  // Exactly one direction is needed: "re" passes, while "rw", "e" and an empty text fail.
  return mode->read != mode->write;
}

void MakeInheritable(int fd) {
  int fl = fcntl(fd, F_GETFD);
  if (fl < 0 || fcntl(fd, F_SETFD, fl & ~FD_CLOEXEC) < 0) WLOG_ERR("fcntl failed, %m");
}

// The pipe end onto a standard descriptor; dup2 leaves the copy inheritable.
void PipeOnto(int fd, int target) {
  // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
  // cleared by hand.
  if (fd == target) {
    MakeInheritable(fd);
  } else {
    dup2(fd, target);
  }
}

struct PipeChild {
  const Mode* mode;
  int child_end;
  const char* path;
  const char* const* argv;
  pid_t parent;
  wlib_internal::HeldLockFds locks;
};

// Runs in a child that shares the caller's memory (see StartSharingMemory): system calls only.
[[noreturn]] void RunChild(const Mode& mode, int child_end, const char* path, const char* const* argv) {
  if (mode.read) {
    if (!mode.stderr_only) PipeOnto(child_end, STDOUT_FILENO);
    if (mode.both || mode.stderr_only) PipeOnto(child_end, STDERR_FILENO);
  } else {
    PipeOnto(child_end, STDIN_FILENO);
  }
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    // Descriptors the pipe did not take go to /dev/null. With "r" the pipe has 1 and null has 0
    // and 2; with "rB" the pipe has 1 and 2; with "rE" it has only 2, and null has 0 and 1.
    if (mode.write) {
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
    } else {
      dup2(null_fd, STDIN_FILENO);
      if (mode.stderr_only) dup2(null_fd, STDOUT_FILENO);
      if (!mode.both && !mode.stderr_only) dup2(null_fd, STDERR_FILENO);
    }
    if (null_fd > STDERR_FILENO) close(null_fd);
  }
  // The other pipes' caller ends may have been made inheritable.
  for (PipeNode* node = g_pipes; node; node = node->next) {
    int fd = fileno(node->stream);
    // Numbers 0 to 2 are the standard descriptors set up above and must stay open.
    if (fd > STDERR_FILENO) close(fd);
  }
  execv(path, const_cast<char* const*>(argv));
  // Reached only when execv fails. _exit runs no exit handlers and flushes no streams, which here
  // would be the caller's own.
  _exit(127);
}

int StartChild(void* context) {
  const auto* c = static_cast<const PipeChild*>(context);
  wlib_internal::BindChildToRun(c->parent);
  c->locks.CloseAll();
  RunChild(*c->mode, c->child_end, c->path, c->argv);
}

}  // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): the library's execl-like C interface, a null-ended argument list.
FILE* WLIBCProcPopen(const char* path, const char* mode_text, ...) {
  if (!path || !mode_text) return WLIB_FAIL(WLIB_ERR_BAD_PARAM, nullptr);
  va_list ap;
  va_start(ap, mode_text);
  wlib_internal::ArgVector argv = wlib_internal::ArgVectorFromList(path, ap);
  va_end(ap);
  if (!argv) return WLIB_FAIL(WLIB_ERR_NOMEM, nullptr);

  Mode mode;
  if (!ParseMode(mode_text, &mode)) return WLIB_FAIL(WLIB_ERR_BAD_PARAM, nullptr);
  int ends[2];
  // Both ends start close-on-exec, so that a program another thread starts meanwhile does not hold
  // them open.
  if (pipe2(ends, O_CLOEXEC) != 0) return WLIB_FAIL(WLIB_ERR_ACCESS, nullptr);
  Fd caller_end(mode.read ? ends[0] : ends[1]);
  Fd child_end(mode.read ? ends[1] : ends[0]);

  wlib::Malloced<PipeNode> node(static_cast<PipeNode*>(calloc(1, sizeof(PipeNode))));
  if (!node) return WLIB_FAIL(WLIB_ERR_NOMEM, nullptr);
  pid_t pid;
  {
    // Held until the child has exec'd or exited, since it walks g_pipes in this same memory and
    // must not see it change.
    PipeListLock lock;
    PipeChild child{&mode, child_end.fd, path, argv.get(), getpid(), wlib_internal::CollectHeldLockFds()};
    pid = wlib_internal::StartSharingMemory(StartChild, &child);
    node->pid = pid;
  }
  // If the caller kept the write end open as well, reading the stream would never reach end of
  // file.
  child_end.Close();
  if (pid < 0) return WLIB_FAIL(WLIB_ERR_FORK, nullptr);
  if (!mode.cloexec) MakeInheritable(caller_end.fd);
  FILE* stream = wlib::StreamFromFd(caller_end.Release(), mode.read ? "r" : "w");
  if (!stream) {
    WLIB_ERROR(WLIB_ERR_OPEN);
    // The child sees end of input or a broken pipe; reap it so that no zombie is left.
    int status;
    wlib::WaitRetrying(pid, &status);
    return nullptr;
  }
  // The node joins the list only once its stream is set, because children of later calls pass it
  // to fileno.
  node->stream = stream;
  PipeListLock lock;
  node->next = g_pipes;
  g_pipes = node.release();
  return stream;
}

// A stream that is not on the list is left open and gives -1.
int WLIBCProcPclose(FILE* stream) {
  if (!stream) return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  pid_t pid = -1;
  {
    PipeListLock lock;
    for (PipeNode** link = &g_pipes; *link; link = &(*link)->next) {
      if ((*link)->stream != stream) continue;
      PipeNode* node = *link;
      // Closed before the wait, as a child reading its input may need end of file to finish, and
      // under the lock, so that no new child meets a node whose stream is already closed.
      fclose(stream);  // NOLINT(cert-err33-c): the child's exit status, waited for below, is the result.
      *link = node->next;
      pid = node->pid;
      free(node);
      break;
    }
  }
  if (pid < 0) return WLIB_FAIL(WLIB_ERR_NOT_OUR_STREAM, -1);
  int status = 0;
  if (wlib::WaitRetrying(pid, &status) < 0) {
    // Nothing is left to wait for, so the status is unknown and the close counts as a success.
    if (errno == ECHILD) return 0;
    WLIB_ERROR(WLIB_ERR_NOT_OUR_STREAM);
    return -1;
  }
  return status;
}
