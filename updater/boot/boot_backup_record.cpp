/*
 * Turns the map of backed-up rows into a small text file, one line per row, and parses it back.
 * The commit comes last in a backup, so a later run that reads the record knows the copies beside
 * it are whole and backs up only the rows it lacks. Reading and committing work on a folder the
 * caller already holds open, while dropping starts from a path and must find the folder first.
 */
#include "boot_backup_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "boot_backup_folder.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr const char kSaved[] = "saved";
constexpr const char kAbsent[] = "absent";
// The record names at most the eight rows of the table: anything larger is not ours.
constexpr off_t kRecordMax = 4096;

bool WriteText(int out, void* context) {
  const auto* text = static_cast<const std::string*>(context);
  return wlib::WriteAll(out, text->data(), text->size());
}
}  // namespace

// The file offset is not kept for the caller: SaveCopy seeks back to 0 before it copies from the
// same descriptor.
bool UPDTBackupDigest(const char* name, int fd, UPDTDigest* digest) {
  struct stat st;
  std::string error;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    WLOG_ERR("%s is not a regular file", name);
    return false;
  }
  if (!UPDTDigestFd(fd, name, digest, &error)) {
    WLOG_ERR("failed to read %s for its digest: %s", name, error.c_str());
    return false;
  }
  return true;
}

bool UPDTBackupRecordRead(int dirfd, UPDT_BACKUP_RECORD* record) {
  record->clear();
  // O_NONBLOCK keeps a FIFO at this name from hanging the open before fstat can refuse it.
  wlib::Fd fd(openat(dirfd, UPDT_BOOT_BACKUP_RECORD, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return false;
  struct stat st;
  if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size > kRecordMax) {
    return false;
  }
  wlib::File in(wlib::StreamFromFd(fd.Release(), "r"));
  if (!in.f) return false;
  // The longest line the parser takes whole fits: 6 for "saved ", 127 of name, a space, 64 hex
  // digits and a newline make 199.
  char line[256];
  bool complete = true;
  while (fgets(line, sizeof line, in.f)) {
    char state[16];
    char name[128];
    char hex[80] = "";
    // Two fields suffice, so a saved line lacking its digest reaches the check below instead of
    // being skipped.
    if (sscanf(line, "%15s %127s %79s", state, name, hex) < 2) continue;
    UPDT_BACKUP_ENTRY entry;
    if (strcmp(state, kSaved) == 0) {
      entry.state = UPDT_BACKUP_STATE::kSaved;
      complete = complete && UPDTDigestFromHex(hex, &entry.digest);
    } else if (strcmp(state, kAbsent) != 0) {
      continue;
    }
    (*record)[name] = entry;
  }
  if (!complete) {
    WLOG_ERR("the backup record names a copy without its digest: the backup counts as incomplete");
    // One bad row voids them all, so the caller backs up every present row again.
    record->clear();
  }
  return complete;
}

bool UPDTBackupRecordDrop(const std::string& dir) {
  // The folder the run backed up into, wherever its name went.
  wlib::Fd folder = UPDTVolumeFolderHeld(dir);
  if (folder.fd < 0) folder.Reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (folder.fd < 0 || !UPDTBackupFolderOurs(folder.fd)) return true;  // no record of ours there
  if (unlinkat(folder.fd, UPDT_BOOT_BACKUP_RECORD, 0) != 0) {
    if (errno == ENOENT) return true;
    WLOG_ERR("failed to remove the backup record in %s [%m]", dir.c_str());
    return false;
  }
  // Until the directory is synced, a power cut could bring the removed record back.
  if (fsync(folder.fd) != 0) {
    WLOG_ERR("failed to sync %s [%m]", dir.c_str());
    return false;
  }
  return true;
}

// Names are written unquoted, so one holding white space would not read back.
bool UPDTBackupRecordCommit(int dirfd, const UPDT_BACKUP_RECORD& record) {
  std::string text;
  for (const auto& [name, entry] : record) {
    if (entry.state == UPDT_BACKUP_STATE::kSaved) {
      text += std::string(kSaved) + " " + name + " " + UPDTDigestHex(entry.digest) + "\n";
    } else {
      text += std::string(kAbsent) + " " + name + "\n";
    }
  }
  if (WLIBCFileReplaceAt(dirfd, UPDT_BOOT_BACKUP_RECORD, 0600, WriteText, &text) != 0) {
    WLOG_ERR("failed to write the backup record [%m]");
    return false;
  }
  return true;
}
