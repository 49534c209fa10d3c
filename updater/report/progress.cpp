#include "progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "updater";

constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetryPauseUs = 337;
// Readable by the update service and everyone, writable by the program alone, whatever the umask.
constexpr mode_t kReportMode = 0644;

using wlib::WriteAll;

bool LockWithRetry(int fd, int wait) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (!wait) return false;
  for (int i = 0; i < kLockRetries; ++i) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    usleep(kLockRetryPauseUs);
  }
  return false;
}

// The update service trusts this file: it must be a regular file of ours with one link. Opening
// never blocks (a FIFO planted at the name is seen for what it is).
int OpenOurs(const char* path) {
  wlib::Fd file(open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) return -1;
  struct stat st;
  if (fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) {
    return file.Release();
  }
  file.Reset();
  errno = EPERM;
  return -1;
}

// Puts text in a new file of ours and renames it over path: whatever stood there (a link, a FIFO,
// another user's file, a file someone keeps locked) is replaced, and a reader sees the old file or
// the new one, never a torn record. The temporary's name is fresh: /tmp is everyone's.
int ReplaceWith(const char* path, const char* text) {
  WLIB_FILE_REPLACE how = WLIBCFileReplaceHow(kReportMode);
  how.fresh_name = 1;
  how.replace_empty_dir = 1;  // a directory planted at the name is removed only when it is empty
  how.dir_flush_optional = 1;
  switch (WLIBCFileReplacePath(path, &how, WLIBCFileWriteText, const_cast<char*>(text))) {
    case WLIB_REPLACE_DONE:
    case WLIB_REPLACE_DIR_FLUSH: return 0;
    case WLIB_REPLACE_WRITE: return -3;
    case WLIB_REPLACE_CREATE:  // nothing could be created beside it
    case WLIB_REPLACE_RENAME: return -1;
  }
  return -1;
}

// As UPDTFileWriteLocked; with must_land, a lock that stays refused does not drop the text: the file is
// replaced through a rename instead.
int WriteLockedMode(const char* path, const char* text, int wait, int must_land) {
  if (!path || !text) return -1;
  // A missing file is made whole through the rename too: a reader never finds it empty.
  wlib::Fd file(OpenOurs(path));
  if (file.fd < 0) return ReplaceWith(path, text);
  if (!LockWithRetry(file.fd, wait)) return must_land ? ReplaceWith(path, text) : -2;
  // Written straight to the descriptor so that the record is in the file before the lock is released.
  bool written = WriteAll(file.fd, text, strlen(text));
  flock(file.fd, LOCK_UN);
  return written ? 0 : -3;
}

int WriteRecord(const char* path, char letter, int value, int must_land) {
  char record[24];
  snprintf(record, sizeof record, "%c:%d:      ", letter, value > 100 ? 100 : value);
  return WriteLockedMode(path, record, 1, must_land);
}
}  // namespace

int UPDTFileWriteLocked(const char* path, const char* text, int wait) { return WriteLockedMode(path, text, wait, 0); }

int UPDTProgressSetAt(const char* path, char letter, int value) { return WriteRecord(path, letter, value, 0); }

int UPDTProgressFinalAt(const char* path, char letter, int value) { return WriteRecord(path, letter, value, 1); }

void UPDTProgressFinal(char letter, int value) { UPDTProgressFinalAt(UPDT_PROGRESS_PATH, letter, value); }

void UPDTFailureReport(char letter, int status) {
  char line[128];
  snprintf(line, sizeof line, "Failed to accomplish the update! (errno = %d)", status);
  WLOG_ERR("%s", line);
  UPDTUpdateLog(line);
  UPDTProgressFinal(letter, -status);
}

void UPDTProgressSet(char letter, int value) { UPDTProgressSetAt(UPDT_PROGRESS_PATH, letter, value); }

void UPDTUpdateLogAt(const char* path, const char* message) {
  if (!message) return;
  size_t size = strlen(message) + 24;
  wlib::CString line(static_cast<char*>(malloc(size)));
  if (!line) return;
  char stamp[64] = {0};
  time_t now = time(nullptr);
  struct tm local;
  // NOLINTNEXTLINE(cert-err33-c): the 19-character stamp always fits; stamp stays empty without local time.
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  snprintf(line.get(), size, "%s\t%s", stamp, message);
  WLIBCErrorLogSet(path, line.get());
}

void UPDTUpdateLog(const char* message) { UPDTUpdateLogAt(UPDT_UPDATE_LOG_PATH, message); }
