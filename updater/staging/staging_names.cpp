#include "staging_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "patch_files.h"
#include "patch_manifest.h"
#include "wlib/checksum.h"
#include "wlib/fs.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";
}  // namespace

namespace staging {
namespace {
constexpr size_t kJournalMax = 4096;

// A fresh "<name>.not-staged.<8 hex digits>" in aside; false when no randomness could be had.
bool AsideName(const char* name, char* aside, size_t size) {
  unsigned char random[4];
  if (getentropy(random, sizeof random) != 0) return false;
  snprintf(aside, size, "%s.not-staged.%02x%02x%02x%02x", name, random[0], random[1], random[2], random[3]);
  return true;
}

std::string DigestOf(int work_fd, const char* name) {
  UPDTDigest digest;
  UPDT_FILE_IDENTITY identity;
  std::string error;
  return UPDTDigestFile(work_fd, name, &digest, &identity, &error) ? UPDTDigestHex(digest) : "-";
}
}  // namespace

UPDT_STAGED_MOVES BitOf(const char* staged) {
  for (int i = 0; i < kNameCount; ++i) {
    if (strcmp(NameOf(i), staged) == 0) return 1U << i;
  }
  return 0;
}

const char* NameOf(int i) {
  return i < UPDT_STAGED_ARCHIVE_COUNT ? kUPDTStagedArchives[i].staged : WLIB_CHECKSUM_RECORD;
}

bool IsFolderName(const char* staged) { return strcmp(staged, UPDT_STAGED_PACKAGES) == 0; }

bool IsFolderBit(int i) { return i < UPDT_STAGED_ARCHIVE_COUNT && IsFolderName(NameOf(i)); }

Found Look(int dirfd, const char* name, bool folder) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Found::kNothing : Found::kForeign;
  if (st.st_uid != geteuid()) return Found::kForeign;
  if (folder) return S_ISDIR(st.st_mode) ? Found::kOurs : Found::kForeign;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 ? Found::kOurs : Found::kForeign;
}

bool InFolder(int folder_fd, int i) {
  struct stat st;
  if (fstatat(folder_fd, NameOf(i), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != geteuid()) return false;
  return IsFolderBit(i) ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

int MoveAsideFrom(int from_fd, const char* name, int volume_fd, const char* volume) {
  struct stat st;
  if (fstatat(from_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  bool data = S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
  char aside[256];
  for (int attempt = 0; data && attempt < 8 && AsideName(name, aside, sizeof aside); ++attempt) {
    if (renameat2(from_fd, name, volume_fd, aside, RENAME_NOREPLACE) == 0) {
      WLOG_ERR("%s/%s is not what the update staged there: moved aside to %s", volume, name, aside);
      return 0;
    }
    if (errno == ENOENT) return 0;
    if (errno != EEXIST) break;
  }
  if (unlinkat(from_fd, name, 0) == 0 || errno == ENOENT) {
    WLOG_ERR("%s/%s is not what the update staged there: removed", volume, name);
    return 0;
  }
  WLOG_ERR("cannot move %s/%s out of the way [%m]", volume, name);
  return -1;
}

int SetAside(int dirfd, const char* volume, const char* name) { return MoveAsideFrom(dirfd, name, dirfd, volume); }

wlib::Fd OpenDirectory(const char* path) {
  wlib::Fd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) WLOG_ERR("failed to open %s [%m]", path);
  return fd;
}

Identity IdentityAt(int dirfd, const char* name) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return {st.st_dev, st.st_ino};
}

UPDT_STAGED_MOVES ReturnToPatch(int work_fd, int from_fd, const char* workdir, const char* from,
                                UPDT_STAGED_MOVES rows) {
  UPDT_STAGED_MOVES returned = 0;
  for (int i = 0; i < UPDT_STAGED_ARCHIVE_COUNT; ++i) {
    const UPDT_STAGED_ARCHIVE& a = kUPDTStagedArchives[i];
    if (!(rows & (1U << i))) continue;
    struct stat st;
    if (fstatat(work_fd, a.source, &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (Look(from_fd, a.staged, IsFolderBit(i)) != Found::kOurs) continue;
    if (WLIBCFileMoveAt(from_fd, a.staged, work_fd, a.source) != 0) {
      WLOG_ERR("failed to return %s/%s to the patch as %s/%s", from, a.staged, workdir, a.source);
      continue;
    }
    WLOG_ERR("%s returned to the patch as %s/%s", a.staged, workdir, a.source);
    returned |= 1U << i;
  }
  return returned;
}

std::string PatchOrigin(int work_fd) {
  return DigestOf(work_fd, PATCH_FILE_VERSION) + " " + DigestOf(work_fd, WLIB_CHECKSUM_RECORD);
}

Journal ReadJournal(int folder_fd) {
  Journal journal;
  wlib::Fd fd(openat(folder_fd, kJournalName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return journal;
  char text[kJournalMax + 1];
  ssize_t n = pread(fd.fd, text, kJournalMax, 0);
  if (n <= 0) return journal;
  text[n] = '\0';
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "origin") {
      std::string version;
      std::string record;
      if (words >> version >> record) journal.origin = version.append(" ").append(record);
    } else if (key == "state") {
      words >> journal.state;
    } else if (key == "item" || key == "kept") {
      int bit = -1;
      unsigned long long dev = 0;
      unsigned long long ino = 0;
      if (!(words >> bit >> dev >> ino) || bit < 0 || bit >= kNameCount) continue;
      (key == "item" ? journal.items : journal.kept)[bit] = {static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
    }
  }
  return journal;
}

int WriteJournal(int folder_fd, const char* volume, const Journal& journal) {
  std::string text = "origin " + journal.origin + "\nstate " + journal.state + "\n";
  for (const auto* entries : {&journal.items, &journal.kept}) {
    for (const auto& [bit, id] : *entries) {
      text += (entries == &journal.items ? "item " : "kept ") + std::to_string(bit) + " " +
              std::to_string(static_cast<unsigned long long>(id.dev)) + " " +
              std::to_string(static_cast<unsigned long long>(id.ino)) + "\n";
    }
  }
  if (WLIBCFileReplaceAt(folder_fd, kJournalName, 0600, WLIBCFileWriteText, text.data()) != 0) {
    WLOG_ERR("failed to write the journal of the staging folder in %s [%m]", volume);
    return -1;
  }
  return 0;
}

}  // namespace staging
