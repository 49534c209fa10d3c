/*
 * Keeps a backup's completeness on disk as a small text file, one "state name" line per row.
 * Commit writes it last, after the copies are synced, so its presence vouches for them; Read turns
 * it back into the map, and Drop takes it away durably. The order of syncs around each change is
 * what lets the record survive a power cut truthfully.
 */
#include "boot_backup_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "wlib/log.h"
#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr const char kSaved[] = "saved";
constexpr const char kAbsent[] = "absent";
// The record names at most the eight rows of the table: anything larger is not ours.
constexpr off_t kRecordMax = 4096;

bool SyncPath(const std::string& path, int flags) {
  // O_NOFOLLOW refuses a link at the final name, and O_NONBLOCK keeps a FIFO there from hanging
  // the open. A read-only descriptor is enough for fsync.
  wlib::Fd file(open(path.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return file.fd >= 0 && fsync(file.fd) == 0;
}

// Writes text into the new file fd (closed here) and syncs it.
bool WriteSynced(int fd, const std::string& text) {
  wlib::File out(wlib::StreamFromFd(fd, "w"));
  if (!out.f) return false;
  // fflush must come before fsync: until then the text sits in the stream's buffer, and fsync
  // would sync a file without it.
  bool ok = fputs(text.c_str(), out.f) >= 0 && fflush(out.f) == 0 && fsync(fd) == 0;
  return out.Close() == 0 && ok;
}
}  // namespace

bool UPDTBackupRecordRead(const std::string& dir, UPDT_BACKUP_RECORD* record) {
  record->clear();
  std::string path = dir + "/" + UPDT_BOOT_BACKUP_RECORD;
  wlib::Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return false;
  struct stat st;
  // The checks run on the open descriptor, so they hold for the very file that is read next.
  if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size > kRecordMax) {
    return false;
  }
  wlib::File in(wlib::StreamFromFd(fd.Release(), "r"));
  if (!in.f) return false;
  char line[256];
  while (fgets(line, sizeof line, in.f)) {
    char state[16];
    char name[128];
    // "saved zImage" sets zImage to kSaved. Lines without two words or with another state are
    // skipped, and a repeated name takes its last state.
    if (sscanf(line, "%15s %127s", state, name) != 2) continue;
    if (strcmp(state, kSaved) == 0) (*record)[name] = UPDT_BACKUP_STATE::kSaved;
    if (strcmp(state, kAbsent) == 0) (*record)[name] = UPDT_BACKUP_STATE::kAbsent;
  }
  return true;
}

bool UPDTBackupRecordDrop(const std::string& dir) {
  std::string path = dir + "/" + UPDT_BOOT_BACKUP_RECORD;
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return true;
    WLOG_ERR("failed to remove the backup record %s [%m]", path.c_str());
    return false;
  }
  // Until the folder is synced, a power cut could bring the removed record back.
  if (!SyncPath(dir, O_DIRECTORY)) {
    WLOG_ERR("failed to sync %s [%m]", dir.c_str());
    return false;
  }
  return true;
}

bool UPDTBackupRecordCommit(const std::string& dir, const UPDT_BACKUP_RECORD& record) {
  std::string text;
  // Absent rows are only listed, as they have no copy to sync.
  for (const auto& [name, state] : record) {
    // NOLINTNEXTLINE(performance-inefficient-string-concatenation): one path per saved image, next to an fsync.
    if (state == UPDT_BACKUP_STATE::kSaved && !SyncPath(dir + "/" + name, 0)) {
      WLOG_ERR("failed to sync the backup of %s [%m]", name.c_str());
      return false;
    }
    text += std::string(state == UPDT_BACKUP_STATE::kSaved ? kSaved : kAbsent) + " " + name + "\n";
  }
  std::string tmp = dir + "/" + UPDT_BOOT_BACKUP_RECORD + ".XXXXXX";
  // mkostemp writes the name it chose into tmp, which the rename and the cleanup below rely on.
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
