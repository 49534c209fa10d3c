#include "run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "progress.h"
#include "wlib/log.h"
#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "updater";

// Held until the process ends; the kernel drops the lock with the last descriptor.
int g_lock_fd = -1;

// The lock file must be our own regular file; anything else at the name is removed once and the
// file made anew.
int OpenLockFile(const char* path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    wlib::Fd file(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (file.fd >= 0) {
      struct stat st;
      if (fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) return file.Release();
    } else if (errno != ELOOP) {
      return -1;
    }
    if (unlink(path) != 0) return -1;
  }
  return -1;
}
}  // namespace

int UPDTRunLockTake(void) {
  const char* path = UPDT_RUN_LOCK_PATH;
  if (g_lock_fd >= 0) return 0;
  wlib::Fd lock(OpenLockFile(path));
  if (lock.fd < 0) {
    WLOG_ERR("cannot open the run lock %s [%m]; going on without it", path);
    return 0;
  }
  if (flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      WLOG_ERR("another update is running on this unit (%s is held): this run is refused", path);
      return UPDT_RC_BUSY;
    }
    WLOG_ERR("cannot lock %s [%m]; going on without it", path);
    return 0;
  }
  g_lock_fd = lock.Release();
  return 0;
}

int UPDTRunLockRefuse(void) {
  UPDTFailureReport('A', UPDT_RC_BUSY);
  return UPDT_RC_BUSY;
}
