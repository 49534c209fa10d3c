// LD_PRELOAD library for the kill-point and signal-point tests in the simulated appliance: numbers the
// events of an update run across the updater's process and its forked children, logs them, and kills
// or signals the run at chosen ones. The program has no test switches; this library is the only hook.
//
// Events, numbered 1, 2, 3 ... in the order they happen (a counter file shared by every process of the
// run, updated under flock):
//   fork      a program start: fork() or clone() returned a child in a process of the updater's image
//             (counted in the parent, right after the call; after a clone that shares the caller's
//             memory, the child has exec'd by then);
//   progress  a progress record: close() of a descriptor opened for writing on /tmp/update.progress (the
//             record has just been written), or a rename() onto that name (the file was replaced);
//   open, write, close
//             a file the updater writes itself where a cut step matters to the next boot or the rerun
//             (the boot partition at /tmp/bootmnt, the system partition at /tmpRoot, the volumes):
//             after open() for writing returned (the file is there, empty or truncated), after the
//             descriptor's first write() or sendfile() (part of the content is in) and after its close();
//   unlink, rmdir, mkdir, rename
//             the same places: right after the call succeeded (for rename, either name in them).
//
// Environment:
//   KILLPOINT_COUNTER=<file>  enables counting (the file holds the last event's number);
//   KILLPOINT_AT=<n>[,<m>..]  each event listed sends the signal; "<n>-" stands for n and every later
//                             event (a run that keeps being signalled while it ends);
//   KILLPOINT_AT_EVENT=<text> also each event whose log text (without its number) is text, such as
//                             "open /tmp/bootmnt/rd.gz" or "progress C:100:": a point named by what
//                             happens there;
//   KILLPOINT_SIGNAL=<name>   KILL (the default), TERM, HUP, INT or STOP (the test acts while the
//                             updater is held, then sends SIGCONT);
//   KILLPOINT_GROUP=1         the signal goes to the updater's process group, as a Ctrl-C reaches the
//                             foreground job of a terminal, rather than to its main process alone;
//   KILLPOINT_LOG=<file>      one line appended per event: "3 fork", "7 progress P:40:", "9 open
//                             /tmp/bootmnt/zImage"; an event that sends the signal ends its line with the
//                             signal's name: "7 progress P:40: TERM";
//   KILLPOINT_PID             the main process; set by the constructor of the first image that loads the
//                             library (the updater). An image exec'd later that still has it in its
//                             environment (a shell of system(), say) is not the updater's: there the
//                             library does nothing. Forked children of the updater keep its state.
//
// The process group: the test bed starts the updater through nsenter (which forks into the unit's PID
// namespace), chroot and env (which exec in turn), so the updater is left in the process group of the
// test process outside the unit: inside the unit getpgrp() is 0, and a signal to that group would reach
// the test runner and nsenter too. A shell gives a job a process group of its own; with KILLPOINT_GROUP
// the constructor does the same (setpgid(0, 0) in the updater's process), so the group holds the
// updater and the children it forks, but not a child that moves to a group of its own.
//
// Everything after the constructor runs on fixed buffers and system calls: no allocation in the fork
// path, errno left as the caller's call set it.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace {
constexpr const char kWlibModule[] = "killpoint";
constexpr const char kProgressPath[] = "/tmp/update.progress";
constexpr int kTrackedFds = 4096;
constexpr size_t kDetailMax = 80;
// Where a file the updater writes itself is an event (see above).
constexpr const char* kWatchedPlaces[] = {"/tmp/bootmnt/", "/tmpRoot", "/volume"};

constexpr int kMaxPoints = 16;

bool g_enabled = false;
long g_at[kMaxPoints];  // the events that send the signal
int g_points = 0;
long g_from = 0;  // this event and every later one send it too; 0: none
int g_signal = SIGKILL;
const char* g_signal_name = "KILL";
pid_t g_main = 0;
pid_t g_target = 0;  // the main process, or minus its process group
char g_counter[512];
char g_at_event[256];
char g_log[512];
// What each descriptor was opened for writing on (reset by every other open).
enum FdKind : unsigned char { kOther, kProgress, kWatchedFile, kWatchedFileWritten };
FdKind g_fd_kind[kTrackedFds];
char g_fd_path[kTrackedFds][kDetailMax + 1];  // the watched file's name, for the event log

// The library's own file accesses bypass its wrappers.
int RawOpen(const char* path, int flags, mode_t mode) {
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode));
}

void RawClose(int fd) { syscall(SYS_close, fd); }

bool CopyEnv(const char* name, char* out, size_t size) {
  const char* value = getenv(name);
  if (value == nullptr || *value == '\0' || strlen(value) >= size) return false;
  memcpy(out, value, strlen(value) + 1);
  return true;
}

size_t FormatLong(long value, char* out) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < sizeof digits);
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

long ParseLong(const char* text, size_t len) {
  long value = 0;
  for (size_t i = 0; i < len && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

void WriteAll(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = syscall(SYS_write, fd, text, len);
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

// The progress file's leading record ("P:40:"), up to the first blank; "-" when unreadable.
size_t ReadRecord(char* out, size_t size) {
  int fd = RawOpen(kProgressPath, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
  ssize_t n = fd < 0 ? -1 : pread(fd, out, size, 0);
  if (fd >= 0) RawClose(fd);
  size_t len = 0;
  while (n > 0 && len < static_cast<size_t>(n) && out[len] > ' ' && out[len] < 0x7f) ++len;
  if (len == 0) out[len++] = '-';
  return len;
}

// The event's text as the log shows it, without the number: "fork", "open /tmp/bootmnt/zImage".
bool IsNamedPoint(const char* kind, const char* detail) {
  if (g_at_event[0] == '\0') return false;
  size_t kind_len = strlen(kind);
  if (strncmp(g_at_event, kind, kind_len) != 0) return false;
  const char* rest = g_at_event + kind_len;
  if (detail == nullptr) return *rest == '\0';
  return *rest == ' ' && strncmp(rest + 1, detail, kDetailMax) == 0;
}

bool SignalsAt(long count) {
  if (g_from > 0 && count >= g_from) return true;
  for (int i = 0; i < g_points; ++i) {
    if (g_at[i] == count) return true;
  }
  return false;
}

// detail: the file of a file event, shown in the log line.
void Event(const char* kind, const char* detail = nullptr) {
  if (!g_enabled) return;
  int saved_errno = errno;
  int fd = RawOpen(g_counter, O_RDWR | O_CREAT, 0644);
  if (fd < 0) {
    errno = saved_errno;
    return;
  }
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  char number[32];
  ssize_t got = pread(fd, number, sizeof number, 0);
  long count = ParseLong(number, got > 0 ? static_cast<size_t>(got) : 0) + 1;
  // A progress event is named by the record it leaves: "progress C:100:".
  char record[33];
  if (strcmp(kind, "progress") == 0) {
    record[ReadRecord(record, sizeof record - 1)] = '\0';
    detail = record;
  }
  const bool signals = SignalsAt(count) || IsNamedPoint(kind, detail);
  size_t len = FormatLong(count, number);
  number[len] = '\n';
  if (pwrite(fd, number, len + 1, 0) < 0) count = -1;
  if (g_log[0] != '\0' && count > 0) {
    int log = RawOpen(g_log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      char line[192];
      size_t n = FormatLong(count, line);
      line[n++] = ' ';
      size_t kind_len = strlen(kind);
      memcpy(line + n, kind, kind_len);  // NOLINT(bugprone-not-null-terminated-result): written by length
      n += kind_len;
      if (detail != nullptr) {
        size_t detail_len = strnlen(detail, kDetailMax);
        line[n++] = ' ';
        memcpy(line + n, detail, detail_len);  // NOLINT(bugprone-not-null-terminated-result): as below
        n += detail_len;
      }
      if (signals) {
        line[n++] = ' ';
        size_t name_len = strlen(g_signal_name);
        memcpy(line + n, g_signal_name, name_len);  // NOLINT(bugprone-not-null-terminated-result): as above
        n += name_len;
      }
      line[n++] = '\n';
      WriteAll(log, line, n);
      RawClose(log);
    }
  }
  flock(fd, LOCK_UN);
  RawClose(fd);
  if (count > 0 && signals) kill(g_target, g_signal);
  errno = saved_errno;
}

// "12", "12,13", "30-": the events that send the signal.
void ParsePoints(const char* text) {
  while (text != nullptr && *text != '\0' && g_points < kMaxPoints) {
    char* end = nullptr;
    long n = strtol(text, &end, 10);
    if (end == text) return;
    if (*end == '-') {
      g_from = n;
      ++end;
    } else {
      g_at[g_points++] = n;
    }
    text = *end == ',' ? end + 1 : nullptr;
  }
}

// A signal the tests may ask for by name; false for any other name.
bool ParseSignal(const char* name) {
  static const struct {
    const char* name;
    int number;
  } kSignals[] = {{"KILL", SIGKILL}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"INT", SIGINT}, {"STOP", SIGSTOP}};
  if (name == nullptr || *name == '\0') return true;  // the default
  for (const auto& s : kSignals) {
    if (strcmp(name, s.name) == 0) {
      g_signal = s.number;
      g_signal_name = s.name;
      return true;
    }
  }
  return false;
}

void Refuse(const char* what) {
  WriteAll(2, "killpoint: bad ", 15);
  WriteAll(2, what, strlen(what));
  WriteAll(2, "\n", 1);
  _exit(125);
}

bool IsProgressPath(const char* path) { return path != nullptr && strcmp(path, kProgressPath) == 0; }

bool IsWatched(const char* path) {
  return path != nullptr && std::any_of(std::begin(kWatchedPlaces), std::end(kWatchedPlaces),
                                        [path](const char* place) { return strncmp(path, place, strlen(place)) == 0; });
}

int Track(int fd, const char* path, int flags) {
  if (fd < 0 || fd >= kTrackedFds) return fd;
  bool writing = (flags & O_ACCMODE) != O_RDONLY;
  g_fd_kind[fd] = !writing ? kOther : IsProgressPath(path) ? kProgress : IsWatched(path) ? kWatchedFile : kOther;
  if (g_fd_kind[fd] == kWatchedFile) {
    size_t len = strnlen(path, kDetailMax);
    memcpy(g_fd_path[fd], path, len);
    g_fd_path[fd][len] = '\0';
    Event("open", path);
  }
  return fd;
}

// The first bytes that reached a watched file through fd: its event.
ssize_t Written(int fd, ssize_t n) {
  if (n > 0 && fd >= 0 && fd < kTrackedFds && g_fd_kind[fd] == kWatchedFile) {
    g_fd_kind[fd] = kWatchedFileWritten;
    Event("write", g_fd_path[fd]);
  }
  return n;
}

// A call that changed a watched place: its event when it succeeded.
int Changed(int rc, const char* kind, const char* path) {
  if (rc == 0 && IsWatched(path)) Event(kind, path);
  return rc;
}

// A name relative to a directory descriptor, in full ("/volume1/plimb@ckup/zImage"), so that work done
// below a descriptor is seen like work done by path. Names relative to the working directory, and
// names whose directory cannot be read back, are given as they are.
struct FullName {
  char text[512];
  FullName(int dirfd, const char* path) {
    text[0] = '\0';
    if (path == nullptr || path[0] == '/' || dirfd == AT_FDCWD || dirfd < 0) {
      name = path;
      return;
    }
    char link[32] = "/proc/self/fd/";
    link[14 + FormatLong(dirfd, link + 14)] = '\0';
    ssize_t n = syscall(SYS_readlinkat, AT_FDCWD, link, text, sizeof text - 1);
    size_t len = strlen(path);
    if (n <= 0 || static_cast<size_t>(n) + 1 + len >= sizeof text) {
      name = path;
      return;
    }
    if (strcmp(path, ".") == 0) {
      text[n] = '\0';
    } else {
      text[n] = '/';
      memcpy(text + n + 1, path, len + 1);
    }
    name = text;
  }
  const char* name;
};

bool NeedsMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// The wrapped functions of the next library (libc), resolved by the constructor; a wrapper called
// before it (from another library's constructor) resolves them itself.
struct Real {
  pid_t (*fork)(void);
  int (*clone)(int (*)(void*), void*, int, void*, ...);
  ssize_t (*write)(int, const void*, size_t);
  ssize_t (*sendfile)(int, int, off_t*, size_t);
  ssize_t (*sendfile64)(int, int, off64_t*, size_t);
  int (*unlink)(const char*);
  int (*unlinkat)(int, const char*, int);
  int (*rmdir)(const char*);
  int (*mkdir)(const char*, mode_t);
  int (*mkdirat)(int, const char*, mode_t);
  int (*open)(const char*, int, ...);
  int (*open64)(const char*, int, ...);
  int (*openat)(int, const char*, int, ...);
  int (*openat64)(int, const char*, int, ...);
  int (*close)(int);
  int (*rename)(const char*, const char*);
  int (*renameat)(int, const char*, int, const char*);
  int (*renameat2)(int, const char*, int, const char*, unsigned int);
};
Real g_real;

template <typename Fn>
void Resolve(Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

const Real& Libc() {
  if (g_real.close == nullptr) {
    Resolve(g_real.fork, "fork");
    Resolve(g_real.clone, "clone");
    Resolve(g_real.write, "write");
    Resolve(g_real.sendfile, "sendfile");
    Resolve(g_real.sendfile64, "sendfile64");
    Resolve(g_real.unlink, "unlink");
    Resolve(g_real.unlinkat, "unlinkat");
    Resolve(g_real.rmdir, "rmdir");
    Resolve(g_real.mkdir, "mkdir");
    Resolve(g_real.mkdirat, "mkdirat");
    Resolve(g_real.open, "open");
    Resolve(g_real.open64, "open64");
    Resolve(g_real.openat, "openat");
    Resolve(g_real.openat64, "openat64");
    Resolve(g_real.rename, "rename");
    Resolve(g_real.renameat, "renameat");
    Resolve(g_real.renameat2, "renameat2");
    Resolve(g_real.close, "close");
  }
  return g_real;
}

__attribute__((constructor)) void Init() {
  Libc();
  const char* main_pid = getenv("KILLPOINT_PID");
  if (main_pid != nullptr && strtol(main_pid, nullptr, 10) != static_cast<long>(getpid())) return;  // another image
  bool first = main_pid == nullptr;
  if (first) {
    char text[24];
    text[FormatLong(static_cast<long>(getpid()), text)] = '\0';
    setenv("KILLPOINT_PID", text, 1);
  }
  g_main = g_target = getpid();
  if (!CopyEnv("KILLPOINT_COUNTER", g_counter, sizeof g_counter)) return;
  CopyEnv("KILLPOINT_LOG", g_log, sizeof g_log);
  if (!ParseSignal(getenv("KILLPOINT_SIGNAL"))) Refuse("KILLPOINT_SIGNAL (KILL, TERM, HUP, INT or STOP)");
  ParsePoints(getenv("KILLPOINT_AT"));
  CopyEnv("KILLPOINT_AT_EVENT", g_at_event, sizeof g_at_event);
  const char* group = getenv("KILLPOINT_GROUP");
  if (group != nullptr && strcmp(group, "1") == 0) {
    // Re-exec'd with KILLPOINT_PID set, the updater is its group's leader already.
    if (first && setpgid(0, 0) != 0) Refuse("KILLPOINT_GROUP: setpgid failed");
    g_target = -g_main;
  }
  g_enabled = true;
}

void Renamed(int rc, const char* from, const char* to) {
  if (rc != 0) return;
  if (IsProgressPath(to)) {
    Event("progress");
  } else if (IsWatched(to) || IsWatched(from)) {
    Event("rename", IsWatched(to) ? to : from);
  }
}

// The optional mode argument of the open family.
// NOLINTBEGIN(bugprone-macro-parentheses): `mode` names the variable the macro declares.
#define KILLPOINT_MODE(flags, mode) \
  mode_t mode = 0;                  \
  if (NeedsMode(flags)) {           \
    va_list ap;                     \
    va_start(ap, flags);            \
    mode = va_arg(ap, mode_t);      \
    va_end(ap);                     \
  }
// NOLINTEND(bugprone-macro-parentheses)
}  // namespace

extern "C" {

pid_t fork(void) {
  pid_t pid = Libc().fork();
  if (pid > 0) Event("fork");
  return pid;
}

int open(const char* path, int flags, ...) {
  KILLPOINT_MODE(flags, mode)
  return Track(Libc().open(path, flags, mode), path, flags);
}

int open64(const char* path, int flags, ...) {
  KILLPOINT_MODE(flags, mode)
  return Track(Libc().open64(path, flags, mode), path, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
  KILLPOINT_MODE(flags, mode)
  return Track(Libc().openat(dirfd, path, flags, mode), FullName(dirfd, path).name, flags);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  KILLPOINT_MODE(flags, mode)
  return Track(Libc().openat64(dirfd, path, flags, mode), FullName(dirfd, path).name, flags);
}

// The remaining arguments are read only when the flags ask for them, as clone itself does.
int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  auto* parent_tid = va_arg(ap, pid_t*);
  void* tls = va_arg(ap, void*);
  auto* child_tid = va_arg(ap, pid_t*);
  va_end(ap);
  int pid = Libc().clone(fn, stack, flags, arg, parent_tid, tls, child_tid);
  if (pid > 0) Event("fork");
  return pid;
}

ssize_t write(int fd, const void* data, size_t count) { return Written(fd, Libc().write(fd, data, count)); }

ssize_t sendfile(int out, int in, off_t* offset, size_t count) __THROW {
  return Written(out, Libc().sendfile(out, in, offset, count));
}

ssize_t sendfile64(int out, int in, off64_t* offset, size_t count) __THROW {
  return Written(out, Libc().sendfile64(out, in, offset, count));
}

int close(int fd) {
  FdKind kind = fd >= 0 && fd < kTrackedFds ? g_fd_kind[fd] : kOther;
  if (kind != kOther) g_fd_kind[fd] = kOther;
  int rc = Libc().close(fd);
  if (kind == kProgress) Event("progress");
  if (kind == kWatchedFile || kind == kWatchedFileWritten) Event("close", g_fd_path[fd]);
  return rc;
}

int unlink(const char* path) __THROW { return Changed(Libc().unlink(path), "unlink", path); }

int unlinkat(int dirfd, const char* path, int flags) __THROW {
  FullName full(dirfd, path);  // before the name goes
  return Changed(Libc().unlinkat(dirfd, path, flags), (flags & AT_REMOVEDIR) ? "rmdir" : "unlink", full.name);
}

int rmdir(const char* path) __THROW { return Changed(Libc().rmdir(path), "rmdir", path); }

int mkdir(const char* path, mode_t mode) __THROW { return Changed(Libc().mkdir(path, mode), "mkdir", path); }

int mkdirat(int dirfd, const char* path, mode_t mode) __THROW {
  return Changed(Libc().mkdirat(dirfd, path, mode), "mkdir", FullName(dirfd, path).name);
}

int rename(const char* from, const char* to) __THROW {
  int rc = Libc().rename(from, to);
  Renamed(rc, from, to);
  return rc;
}

int renameat(int fromfd, const char* from, int tofd, const char* to) __THROW {
  FullName full_from(fromfd, from);
  FullName full_to(tofd, to);
  int rc = Libc().renameat(fromfd, from, tofd, to);
  Renamed(rc, full_from.name, full_to.name);
  return rc;
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) __THROW {
  FullName full_from(fromfd, from);
  FullName full_to(tofd, to);
  int rc = Libc().renameat2(fromfd, from, tofd, to, flags);
  Renamed(rc, full_from.name, full_to.name);
  return rc;
}
}
