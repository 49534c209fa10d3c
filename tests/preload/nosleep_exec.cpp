// Test-only launcher for the simulated appliance: the sleep shortcut for a statically linked updater,
// which no LD_PRELOAD library reaches. It installs a seccomp filter under which a relative sleep on the
// monotonic clock (the updater's pause before each verification round) returns at once, as if the time
// had passed, then runs the program. Other sleeps and timed waits (poll, the realtime clock that sleep(1)
// and most tools use) are left alone, in this process and in everything it starts.
//   nosleep-exec PROGRAM [ARG...]
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {
constexpr const char kWlibModule[] = "nosleep-exec";

#if defined(__x86_64__)
constexpr unsigned int kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned int kArch = AUDIT_ARCH_AARCH64;
#else
#error "nosleep-exec: add this machine's audit architecture"
#endif

bool InstallFilter() {
  // Arguments are read as their low 32 bits (little-endian), which hold the clock id and the flags.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 7),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clock_nanosleep, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CLOCK_MONOTONIC, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 0),  // "errno" 0: the call returns 0 at once
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", kWlibModule);
    return 2;
  }
  if (!InstallFilter()) {
    fprintf(stderr, "%s: cannot install the filter: %s\n", kWlibModule, strerror(errno));
    return 126;
  }
  execv(argv[1], argv + 1);
  fprintf(stderr, "%s: cannot run %s: %s\n", kWlibModule, argv[1], strerror(errno));
  return 127;
}
