#include "run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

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

void UPDTRunLockAdopt(void) {
  const char* value = getenv(UPDT_RUN_LOCK_FD_ENV);
  if (!value) return;
  std::string text = value;
  unsetenv(UPDT_RUN_LOCK_FD_ENV);
  char* end = nullptr;
  errno = 0;
  long fd = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX) {
    WLOG_ERR("%s=%s names no descriptor: ignored", UPDT_RUN_LOCK_FD_ENV, text.c_str());
    return;
  }
  // Only the lock file itself, which root alone may make, stands for the lock.
  struct stat held;
  struct stat named;
  if (fstat(static_cast<int>(fd), &held) != 0 || lstat(UPDT_RUN_LOCK_PATH, &named) != 0 || !S_ISREG(held.st_mode) ||
      held.st_uid != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    WLOG_ERR("descriptor %ld is not the run lock %s: ignored", fd, UPDT_RUN_LOCK_PATH);
    return;
  }
  if (flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) != 0) {
    WLOG_ERR("descriptor %ld of %s does not hold the lock [%m]: ignored", fd, UPDT_RUN_LOCK_PATH);
    return;
  }
  // From here on it is this run's lock: the programs it starts never get it.
  if (fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) {
    WLOG_ERR("cannot keep the run lock from the programs this run starts [%m]: ignored");
    return;
  }
  g_lock_fd = static_cast<int>(fd);
}

bool UPDTRunLockHandOver(void) {
  if (g_lock_fd < 0) return false;
  char number[16];
  snprintf(number, sizeof number, "%d", g_lock_fd);
  return fcntl(g_lock_fd, F_SETFD, 0) == 0 && setenv(UPDT_RUN_LOCK_FD_ENV, number, 1) == 0;
}

int UPDTRunLockRefuse(void) {
  UPDTFailureReport('A', UPDT_RC_BUSY);
  return UPDT_RC_BUSY;
}
