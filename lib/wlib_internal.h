// Small helpers that several library modules share; not part of the library's interface.
#pragma once
#include <fcntl.h>
#include <mntent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "wlib/locktable.h"
#include "wlib/owners.h"
#include "wlib/proc.h"

namespace wlib_internal {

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

/// Starts child(context) in a new process that shares the caller's memory until it execs or exits
/// (vfork semantics; the caller is held until then, with its signals blocked). child must end in an
/// exec or _exit and do nothing but system calls on memory the caller prepared: no allocation, no
/// logging, no stdio; it runs with the default action for every signal the caller handles. The
/// child's id, or -1 with errno.
pid_t StartSharingMemory(int (*child)(void*), void* context);

/// In a child: closes every descriptor from 3 up.
void CloseDescriptorsFromThree();

/// In a child: standard output (and standard error when asked) onto out's file. false, logged, when
/// it cannot be opened.
bool RedirectOutput(const wlib::ExecOutput& out);
/// RedirectOutput without the log line: false with errno.
bool RedirectOutputQuietly(const wlib::ExecOutput& out);

/// Where cp or mv puts from when told to put it at to: to itself, or from's base name inside to when
/// to is a directory (a link to one counts).
inline std::string PathInto(const char* from, const char* to) {
  struct stat st;
  if (stat(to, &st) != 0 || !S_ISDIR(st.st_mode)) return to;
  const char* slash = strrchr(from, '/');
  return std::string(to) + "/" + (slash ? slash + 1 : from);
}

/// The descriptors of this thread's open lock files. Every forked child closes them (a fork handler
/// does); a child that shares the caller's memory runs no fork handler and closes them itself.
struct HeldLockFds {
  int fds[WLIB_LOCK_TABLE_ENTRIES] = {};
  int count = 0;
  void CloseAll() const {
    for (int i = 0; i < count; ++i) close(fds[i]);
  }
};
/// Reads the table without creating it.
HeldLockFds CollectHeldLockFds();

/// A program to start with StartSharingMemory(RunExecChild, &child): the child sets itself up as the
/// fork flags ask (WLIB_FORK_DAEMON aside) and execs path; exec_failure_status is its exit status when
/// it cannot (error then holds the errno).
struct ExecChild {
  ExecChild(const char* path, const char* const argv[], int flags, const wlib::ExecOutput* out, int failure_status,
            const wlib::ExecDescriptor* kept = nullptr);
  ExecChild(const ExecChild&) = delete;
  ExecChild& operator=(const ExecChild&) = delete;
  /// In the caller once the child has exec'd or exited: what it could not set up, in the log.
  void LogSetUpFailures() const;

  const char* path;
  const char* const* argv;
  char* const* envp;
  int flags;
  pid_t parent;
  const wlib::ExecOutput* out;
  int failure_status;
  const wlib::ExecDescriptor* kept;
  HeldLockFds locks = CollectHeldLockFds();
  // Written by the child.
  int error = 0;
  int null_error = 0;
  int chdir_error = 0;
  bool output_failed = false;

 private:
  std::string path_entry_;
  const char* clean_env_[2] = {nullptr, nullptr};
};
int RunExecChild(void* context);

using ArgVector = std::unique_ptr<const char*[], wlib::FreeDeleter>;

/// How a shell script open at fd is started so that it keeps its name (proc_shell_script.cpp): its
/// shell, by the path its first line gives, sources /dev/fd/<fd> with name as $0; the program's
/// arguments follow head as the positional parameters. Refers to itself: filled in place.
constexpr ssize_t kScriptLineMax = 256;
struct ShellScriptStart {
  const char* shell = nullptr;
  const char* head[5] = {};  // argument zero, the line's option when it has one, "-c", the command, name
  size_t head_count = 0;
  char line[kScriptLineMax + 1] = {};
  char source[32] = {};
};
/// true with start filled when the regular, executable file open at fd begins with "#!" and an
/// absolute path to a POSIX shell (sh, ash, dash, bash), with no option or a cluster of plain
/// single-letter flags; false for anything else (a binary, another interpreter, a line the form cannot
/// keep), which fexecve runs as it is.
bool ShellScriptStartOf(int fd, const char* name, ShellScriptStart* start);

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
