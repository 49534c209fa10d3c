/*
 * Formats progress values and log messages and puts them where another process reads them. A
 * progress value becomes a padded record that UPDTFileWriteLocked writes at offset 0 while it
 * holds an exclusive flock. Log lines take no lock here: they get a time stamp and go to
 * WLIBCErrorLogSet. The forms without a path return nothing, so their callers do not learn of a
 * failure.
 */
#include "progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "wlib/error.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "updater";

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

bool WriteAll(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// With wait set, a lock that stays held costs 21 attempts and 20 pauses of 337 us, about 7 ms;
// with wait 0 the first refusal is final.
bool LockWithRetry(int fd, int wait) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (!wait) return false;
  for (int i = 0; i < kLockRetries; ++i) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    usleep(kLockRetryPauseUs);
  }
  return false;
}
}  // namespace

int UPDTFileWriteLocked(const char* path, const char* text, int wait) {
  if (!path || !text) return -1;
  // The files live at fixed names in /tmp: never write through a link planted there.
  FdCloser file{open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC)};
  // Truncation is left to this fallback, so a file that opened above keeps its content until the
  // lock is held.
  if (file.fd < 0) file.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file.fd < 0) return -1;
  if (!LockWithRetry(file.fd, wait)) return -2;
  // Written straight to the descriptor so that the record is in the file before the lock is released.
  bool written = WriteAll(file.fd, text, strlen(text));
  flock(file.fd, LOCK_UN);
  return written ? 0 : -3;
}

int UPDTProgressSetAt(const char* path, char letter, int value) {
  char record[24];
  // The six trailing blanks cover a longer record left in the file: "A:5:" and its blanks
  // overwrite all of "A:100:". The longest int gives 20 characters, which fits.
  snprintf(record, sizeof record, "%c:%d:      ", letter, value > 100 ? 100 : value);
  return UPDTFileWriteLocked(path, record, 1);
}

void UPDTProgressSet(char letter, int value) { UPDTProgressSetAt(UPDT_PROGRESS_PATH, letter, value); }

void UPDTUpdateLogAt(const char* path, const char* message) {
  if (!message) return;
  // The stamp takes 19 characters, the tab and the terminator one each: 21 of the 24 added.
  size_t size = strlen(message) + 24;
  std::unique_ptr<char, decltype(&free)> line(static_cast<char*>(malloc(size)), &free);
  if (!line) return;
  char stamp[64] = {0};
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  snprintf(line.get(), size, "%s\t%s", stamp, message);
  WLIBCErrorLogSet(path, line.get());
}

void UPDTUpdateLog(const char* message) { UPDTUpdateLogAt(UPDT_UPDATE_LOG_PATH, message); }
