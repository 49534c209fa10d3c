// Starting a program without copying the caller's address space: the child runs in the caller's
// memory until it execs or exits, and the caller is held meanwhile (the semantics of vfork). A fork
// copies the page tables of the whole program for a child that throws them away at its exec.
#include <pthread.h>
#include <sched.h>

#include <csignal>
#include <cstddef>
#include <mutex>

#include "wlib_internal.h"

namespace {

// One child at a time uses it: the caller is held until its child has exec'd or exited, and other
// threads wait for the stack.
constexpr size_t kChildStackBytes = size_t{64} * 1024;
alignas(64) unsigned char g_child_stack[kChildStackBytes];
std::mutex g_child_stack_lock;

struct Start {
  int (*child)(void*);
  void* context;
  sigset_t caller_mask;
};

int ChildEntry(void* arg) {
  auto* start = static_cast<Start*>(arg);
  // A handler of the caller's must never run in the child, which writes the caller's memory. The
  // child has a copy of the handler table; those it resets do not change the caller's.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &start->caller_mask, nullptr);
  return start->child(start->context);
}

}  // namespace

pid_t wlib_internal::StartSharingMemory(int (*child)(void*), void* context) {
  std::lock_guard<std::mutex> stack(g_child_stack_lock);
  Start start{child, context, {}};
  sigset_t all;
  sigfillset(&all);
  // Blocked until the child has reset the handlers; the caller's mask comes back in both.
  pthread_sigmask(SIG_SETMASK, &all, &start.caller_mask);
  pid_t pid = clone(ChildEntry, g_child_stack + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &start.caller_mask, nullptr);
  errno = err;
  return pid;
}
