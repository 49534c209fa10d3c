// The boot lock: a SysV semaphore shared with the system's other boot-partition users, plus the
// kernel's install counter. The lock is kept balanced per process: only what this process took is
// given back, whatever order its callers mount and unmount in.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>

#include "../wlib_internal.h"
#include "wlib/boot.h"
#include "wlib/log.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "boot/boot_lock";

// What this process holds: an unsignalled successful wait, and a raise of the install flag.
bool g_sem_held = false;
int g_flag_raises = 0;  // raises not yet lowered
constexpr const char* kFlagPath = PLIM_INSTALL_FLAG_PATH;

union SemArg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

int SemOp(short delta) {
  int semid = -1;
  if (!PLIMBootSemGet(&semid)) {
    WLOG_BARE_ERR("PLIMBootSemGet fail\n");
    return 0;
  }
  struct sembuf op = {0, delta, SEM_UNDO};
  // A signal that interrupts the wait must not let the mount go on without the lock.
  int rc;
  do {
    rc = semop(semid, &op, 1);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    WLOG_BARE_ERR("semop fail semid %d errno %d\n", semid, errno);
    return 0;
  }
  return 1;
}

// Writes one counter byte: "1" raises the install flag, "0" lowers it.
bool WriteFlag(bool raise) {
  wlib::Fd flag(open(kFlagPath, O_RDWR | O_CLOEXEC));
  if (flag.fd < 0) {
    WLOG_OP_ERR(kWlibModule, ": failed to open %s", kFlagPath);
    return false;
  }
  if (WLIBCProcWrite(flag.fd, raise ? "1" : "0", 1) != 1) {
    if (raise) {
      WLOG_OP_ERR(kWlibModule, ": failed to inc refcnt on %s", kFlagPath);
    } else {
      WLOG_OP_ERR(kWlibModule, ": failed to dec refcnt on %s", kFlagPath);
    }
    return false;
  }
  return true;
}
}  // namespace

int PLIMBootSemGet(int* semid) {
  if (!semid) return 0;
  int id = semget(PLIM_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
  if (id >= 0) {
    SemArg arg;
    arg.val = 1;
    if (semctl(id, 0, SETVAL, arg) != 0) return 0;
  } else if (errno == EEXIST) {
    // A failure here shows up at the semaphore operation that follows.
    id = semget(PLIM_BOOT_SEM_KEY, 1, 0666);
  } else {
    return 0;
  }
  *semid = id;
  return 1;
}

int PLIMBootSemWait(void) { return SemOp(-1); }

int PLIMBootSemSignal(void) { return SemOp(1); }

void PLIMBootLock(void) {
  // Waiting again on a semaphore this process holds would never return.
  if (g_sem_held) return;
  if (!PLIMBootSemWait()) {
    WLOG_BARE_ERR("Wait fail");
    return;
  }
  g_sem_held = true;
  if (WriteFlag(true)) {
    ++g_flag_raises;
    return;
  }
  if (PLIMBootSemSignal()) g_sem_held = false;
}

int PLIMBootLockHeld(void) { return g_sem_held && g_flag_raises > 0; }

void PLIMBootLowerForDeadHolder(void) {
  if (WriteFlag(false)) WLOG_OP_ERR(kWlibModule, ": lowered %s for an earlier run", kFlagPath);
}

int PLIMBootUnlock(void) {
  int lowered = 1;
  if (g_flag_raises > 0) {
    // The counter has no undo: a raise that could not be lowered stays ours to lower later.
    if (WriteFlag(false)) {
      --g_flag_raises;
    } else {
      lowered = 0;
    }
  }
  if (g_sem_held) {
    if (PLIMBootSemSignal()) {
      g_sem_held = false;
    } else {
      WLOG_BARE_ERR("Signal fail");
    }
  }
  return lowered;
}
