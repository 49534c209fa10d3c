// Small helpers that several library modules share; not part of the library's interface.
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

/// In a child: closes every descriptor from 3 up but keep (-1: none).
void CloseDescriptorsFromThree(int keep = -1);

/// In a child: standard output (and standard error when asked) onto out's file. false, logged, when
/// it cannot be opened.
bool RedirectOutput(const wlib::ExecOutput& out);

using ArgVector = std::unique_ptr<const char*[], wlib::FreeDeleter>;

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
