#include "boot_backup_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr const char kSaved[] = "saved";
constexpr const char kAbsent[] = "absent";
// The record names at most the eight rows of the table: anything larger is not ours.
constexpr off_t kRecordMax = 4096;

bool SyncPath(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Writes text into the new file fd (closed here) and syncs it.
bool WriteSynced(int fd, const std::string& text) {
  FILE* out = fdopen(fd, "w");
  if (!out) {
    close(fd);
    return false;
  }
  bool ok = fputs(text.c_str(), out) >= 0 && fflush(out) == 0 && fsync(fd) == 0;
  return fclose(out) == 0 && ok;
}
}  // namespace

bool UPDTBackupRecordRead(const std::string& dir, UPDT_BACKUP_RECORD* record) {
  record->clear();
  std::string path = dir + "/" + UPDT_BOOT_BACKUP_RECORD;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size > kRecordMax) {
    close(fd);
    return false;
  }
  FILE* in = fdopen(fd, "r");
  if (!in) {
    close(fd);
    return false;
  }
  char line[256];
  while (fgets(line, sizeof line, in)) {
    char state[16];
    char name[128];
    if (sscanf(line, "%15s %127s", state, name) != 2) continue;
    if (strcmp(state, kSaved) == 0) (*record)[name] = UPDT_BACKUP_STATE::kSaved;
    if (strcmp(state, kAbsent) == 0) (*record)[name] = UPDT_BACKUP_STATE::kAbsent;
  }
  fclose(in);  // NOLINT(cert-err33-c): read only; every line has been taken.
  return true;
}

bool UPDTBackupRecordCommit(const std::string& dir, const UPDT_BACKUP_RECORD& record) {
  std::string text;
  for (const auto& [name, state] : record) {
    // NOLINTNEXTLINE(performance-inefficient-string-concatenation): one path per saved image, next to an fsync.
    if (state == UPDT_BACKUP_STATE::kSaved && !SyncPath(dir + "/" + name, 0)) {
      WLOG_ERR("failed to sync the backup of %s [%m]", name.c_str());
      return false;
    }
    text += std::string(state == UPDT_BACKUP_STATE::kSaved ? kSaved : kAbsent) + " " + name + "\n";
  }
  std::string tmp = dir + "/" + UPDT_BOOT_BACKUP_RECORD + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    WLOG_ERR("failed to create the backup record in %s [%m]", dir.c_str());
    return false;
  }
  bool ok = WriteSynced(fd, text);
  // The copies' directory entries must be on disk before the record that vouches for them.
  ok = ok && SyncPath(dir, O_DIRECTORY) && rename(tmp.c_str(), (dir + "/" + UPDT_BOOT_BACKUP_RECORD).c_str()) == 0 &&
       SyncPath(dir, O_DIRECTORY);
  if (!ok) {
    WLOG_ERR("failed to write the backup record in %s [%m]", dir.c_str());
    unlink(tmp.c_str());
  }
  return ok;
}
