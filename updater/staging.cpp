#include "staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive_decompress.h"
#include "progress.h"
#include "result_codes.h"
#include "wlib/checksum.h"
#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/keyvalue.h"
#include "wlib/log.h"
#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "updater";
// The staged names (the table below lists them all, for the cleanup).
constexpr const char kRootArchive[] = "hda1.tgz";
constexpr const char kStagedTar[] = "PlimUpgrade.tar";       // decompressed
constexpr const char kStagedTarGz[] = "PlimUpgrade.tar.gz";  // moved as it is
constexpr const char kPackages[] = "PlimUpgradePackages";    // a directory of package archives
constexpr long long kFreeMarginKiB = 10240;

// Ordinary users may write the volume's top: whatever stands at a staged name is looked at below a
// descriptor of the volume, and only what the update itself makes there (root's own regular file, or
// root's own folder for the packages) is ever kept or replaced in place.
enum class Found { kNothing, kOurs, kForeign };

Found Look(int dirfd, const char* name, bool folder) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Found::kNothing : Found::kForeign;
  if (st.st_uid != geteuid()) return Found::kForeign;
  if (folder) return S_ISDIR(st.st_mode) ? Found::kOurs : Found::kForeign;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 ? Found::kOurs : Found::kForeign;
}

// Something the update did not make goes out of the way: a link, FIFO or device is removed (never
// followed); a file or folder, which holds someone's data, is renamed to a fresh name and left as it
// is for its owner (removed when it cannot be renamed, unless it is a folder).
int SetAside(int dirfd, const char* volume, const char* name) {
  struct stat st;
  bool data = fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
  char aside[256];
  for (int attempt = 0; data && attempt < 8; ++attempt) {
    unsigned char random[4];
    if (getentropy(random, sizeof random) != 0) break;
    snprintf(aside, sizeof aside, "%s.not-staged.%02x%02x%02x%02x", name, random[0], random[1], random[2], random[3]);
    if (renameat2(dirfd, name, dirfd, aside, RENAME_NOREPLACE) == 0) {
      WLOG_ERR("%s/%s is not what the update staged there: moved aside to %s", volume, name, aside);
      return 0;
    }
    if (errno == ENOENT) return 0;
    if (errno != EEXIST) break;
  }
  if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) {
    WLOG_ERR("%s/%s is not what the update staged there: removed", volume, name);
    return 0;
  }
  WLOG_ERR("cannot move %s/%s out of the way [%m]", volume, name);
  return -1;
}

// Readies a staged name: free, or root's own file there (replaced by a rename) when keep_ours. A
// folder of ours at the packages' name goes (a rename cannot replace a full folder).
int Ready(int dirfd, const char* volume, const char* name, bool folder) {
  switch (Look(dirfd, name, folder)) {
    case Found::kNothing: return 0;
    case Found::kForeign: return SetAside(dirfd, volume, name);
    case Found::kOurs: break;
  }
  if (!folder) return 0;
  if (WLIBCFileRemoveAt(dirfd, name, 1) != 0) {
    WLOG_ERR("remove %s/%s fail [%m]", volume, name);
    return -1;
  }
  return 0;
}

bool IsFolder(const char* staged) { return strcmp(staged, kPackages) == 0; }

// Decompress when asked to, or when the volume has room for every extracted archive plus a margin.
bool ShouldDecompress(int volume_fd, const char* volume, int decompress, const UPDT_PATCH_INFO& patch) {
  if (decompress) return true;
  long long need = UPDTExtractNeed(patch);
  if (need <= 0) {
    WLOG_ERR("Bad parameters %lld", need);
    return false;
  }
  struct statfs fs;
  if (fstatfs(volume_fd, &fs) != 0) {
    WLOG_ERR("Failed to statfs %s [%m]", volume);
    return false;
  }
  unsigned long long free_kib =
      (static_cast<unsigned long long>(fs.f_bsize) * static_cast<unsigned long long>(fs.f_bavail)) >> 10;
  if (UPDTDecompressFits(need, free_kib)) return true;
  WLOG_ERR("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(need) + kFreeMarginKiB, free_kib);
  return false;
}

// Names the step of the one-line record writer that failed, as the operator's log expects.
void LogRecordFailure(int code, const char* archive, const char* volume) {
  switch (code) {
    case WLIB_ERR_OPEN: WLOG_ERR("Failed to open file %s/%s", volume, WLIB_CHECKSUM_RECORD); break;
    case WLIB_ERR_STAT: WLOG_ERR("%s not exists!", archive); break;
    case WLIB_ERR_ACCESS: WLOG_ERR("cksum popen failed!"); break;
    case WLIB_ERR_WRITE: WLOG_ERR("writing unequal bytes to file"); break;
    default: WLOG_ERR("Failed to calculate checksum of %s", archive); break;
  }
}

int WriteArchiveRecord(int volume_fd, const char* archive, const char* volume) {
  int code =
      Ready(volume_fd, volume, WLIB_CHECKSUM_RECORD, false) == 0 ? WLIBCChecksumRecordWrite(archive) : WLIB_ERR_OPEN;
  if (code != 0) {
    LogRecordFailure(code, archive, volume);
    WLOG_ERR("Failed to write checksum of %s under %s", archive, volume);
    return -1;
  }
  WLOG_ERR("checksum of %s is written", archive);
  return 0;
}

// Whether file (in dir) is the file that the record line describes: same checksum, size and sample.
bool MatchesRecordLine(const char* dir, const char* file, const WLIB_CKSUM_LINE& rec) {
  char made[WLIB_CKSUM_LINE_MAX + 1];
  WLIB_CKSUM_LINE now;
  return WLIBCChecksumLineMake(dir, file, WLIB_CKSUM_PROGRAM, WLIBCChecksumNumber(rec.sample), made, sizeof made,
                               nullptr) == 0 &&
         WLIBCChecksumLineParse(made, &now) == 0 && strcmp(now.checksum, rec.checksum) == 0 &&
         strcmp(now.size, rec.size) == 0 && strcmp(now.sample, rec.sample) == 0 && strcmp(now.sum, rec.sum) == 0;
}

// hda1.tgz is not in the patch directory. A run cut short right after moving it leaves it staged
// without its record: when the patch's record lists hda1.tgz and what is staged is that very file (and
// root's own), its record is written now. A listed archive found nowhere fails the staging: the boot
// images just installed must not be reported as an update without their root file system.
int StageMovedArchive(const char* workdir, int volume_fd, const char* volume) {
  char record[4096];
  snprintf(record, sizeof record, "%s/%s", workdir, WLIB_CHECKSUM_RECORD);
  WLIB_CKSUM_LINE rec;
  if (WLIBCChecksumRecordFind(record, kRootArchive, &rec) != 0) return 0;
  char staged[4096];
  snprintf(staged, sizeof staged, "%s/%s", volume, kStagedTarGz);
  Found found = Look(volume_fd, kStagedTarGz, false);
  if (found != Found::kOurs || !MatchesRecordLine(volume, kStagedTarGz, rec)) {
    if (found == Found::kForeign) SetAside(volume_fd, volume, kStagedTarGz);
    WLOG_ERR("hda1.tgz is listed in the patch's record but is neither in %s nor staged", workdir);
    return -1;
  }
  WLOG_ERR("%s is the patch's hda1.tgz, moved by an interrupted run", staged);
  return WriteArchiveRecord(volume_fd, staged, volume);
}

UPDT_STAGED_MOVES MoveBit(const char* staged) {
  for (int i = 0; i < UPDT_STAGED_ARCHIVE_COUNT; ++i) {
    if (strcmp(kUPDTStagedArchives[i].staged, staged) == 0) return 1U << i;
  }
  return 0;
}

// Moves the archive open as in, that very file, from the patch directory to name on the volume: a
// new link to it there, or a whole copy on another file system; the patch's name goes only then, and
// only while it still names that file.
int MoveOpenArchive(int in, const struct stat& source, int work_fd, int volume_fd, const char* name) {
  char tmp[256];
  int link_fd = WLIBCFileTempAt(volume_fd, name, 0600, tmp, sizeof tmp);
  if (link_fd < 0) return -1;
  close(link_fd);
  unlinkat(volume_fd, tmp, 0);
  if (linkat(in, "", volume_fd, tmp, AT_EMPTY_PATH) == 0) {
    if (renameat(volume_fd, tmp, volume_fd, name) != 0 || fsync(volume_fd) != 0) {
      unlinkat(volume_fd, tmp, 0);
      return -1;
    }
  } else if (errno != EXDEV || WLIBCFileCopyWhole(in, volume_fd, name) != 0) {
    return -1;
  }
  struct stat now;
  if (fstatat(work_fd, kRootArchive, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == source.st_dev &&
      now.st_ino == source.st_ino) {
    unlinkat(work_fd, kRootArchive, 0);
  }
  return 0;
}

// The root-file-system archive open as in, decompressed or moved, and its record. 0 or a status.
int StageRootArchive(int in, int work_fd, int volume_fd, const char* volume, int decompress,
                     const UPDT_PATCH_INFO& patch, UPDT_STAGED_MOVES* moved) {
  char target[4096];
  if (ShouldDecompress(volume_fd, volume, decompress, patch)) {
    WLOG_ERR("Decompress hda1.tgz to PlimUpgrade.tar");
    snprintf(target, sizeof target, "%s/%s", volume, kStagedTar);
    if (Ready(volume_fd, volume, kStagedTar, false) != 0 ||
        UPDTDecompressArchive(in, volume_fd, kStagedTar, target, patch.extractsize) != 0) {
      return UPDT_RC_STAGING;
    }
  } else {
    WLOG_ERR("Move hda1.tgz to %s", kStagedTarGz);
    snprintf(target, sizeof target, "%s/%s", volume, kStagedTarGz);
    struct stat source;
    if (fstat(in, &source) != 0 || Ready(volume_fd, volume, kStagedTarGz, false) != 0 ||
        MoveOpenArchive(in, source, work_fd, volume_fd, kStagedTarGz) != 0) {
      // The text still names the shell runner that once moved the archive: the log's readers know it.
      WLOG_ERR("UPDTExecute(/bin/mv -f hda1.tgz %s) fail. [%m]", target);
      return UPDT_RC_STAGING;
    }
    *moved |= MoveBit(kStagedTarGz);
  }
  return WriteArchiveRecord(volume_fd, target, volume) == 0 ? 0 : UPDT_RC_STAGING;
}

// The package folder and the other archives go whole or fail the staging.
int MoveOtherArchives(int work_fd, int volume_fd, const char* volume, UPDT_STAGED_MOVES* moved) {
  for (const UPDT_STAGED_ARCHIVE& m : kUPDTStagedArchives) {
    if (strcmp(m.source, kRootArchive) == 0) continue;
    struct stat st;
    if (fstatat(work_fd, m.source, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (Ready(volume_fd, volume, m.staged, IsFolder(m.staged)) != 0 ||
        WLIBCFileMoveAt(work_fd, m.source, volume_fd, m.staged) != 0) {
      WLOG_ERR("mv %s to %s/%s fail. [%m]", m.source, volume, m.staged);
      return -1;
    }
    *moved |= MoveBit(m.staged);
  }
  return 0;
}

wlib::Fd OpenDirectory(const char* path) {
  wlib::Fd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) WLOG_ERR("failed to open %s [%m]", path);
  return fd;
}
}  // namespace

const UPDT_STAGED_ARCHIVE kUPDTStagedArchives[UPDT_STAGED_ARCHIVE_COUNT] = {
    {kRootArchive, kStagedTar},
    {kRootArchive, kStagedTarGz},
    {"packages", kPackages},
    {"indexdb.txz", "PlimUpgradeIndexdb.txz"},
    {"plimhdpack_img.txz", "PlimUpgradePlimhdpackImg.txz"},
};

void UPDTRemoveStagedFiles(const char* volume) {
  if (!volume) return;
  wlib::Fd volume_fd = OpenDirectory(volume);
  if (volume_fd.fd < 0) return;
  for (const UPDT_STAGED_ARCHIVE& a : kUPDTStagedArchives) {
    switch (Look(volume_fd.fd, a.staged, IsFolder(a.staged))) {
      case Found::kNothing: break;
      case Found::kForeign: SetAside(volume_fd.fd, volume, a.staged); break;
      case Found::kOurs:
        if (WLIBCFileRemoveAt(volume_fd.fd, a.staged, 1) != 0) WLOG_ERR("remove %s/%s fail [%m]", volume, a.staged);
        break;
    }
  }
}

void UPDTUnstageArchives(const char* workdir, const char* volume, UPDT_STAGED_MOVES moved) {
  if (!workdir || !volume) return;
  wlib::Fd work_fd = OpenDirectory(workdir);
  wlib::Fd volume_fd = OpenDirectory(volume);
  for (int i = 0; i < UPDT_STAGED_ARCHIVE_COUNT && work_fd.fd >= 0 && volume_fd.fd >= 0; ++i) {
    const UPDT_STAGED_ARCHIVE& a = kUPDTStagedArchives[i];
    if (!(moved & (1U << i))) continue;
    struct stat st;
    if (fstatat(work_fd.fd, a.source, &st, AT_SYMLINK_NOFOLLOW) == 0) continue;  // never over a file of the patch
    if (Look(volume_fd.fd, a.staged, IsFolder(a.staged)) != Found::kOurs ||
        WLIBCFileMoveAt(volume_fd.fd, a.staged, work_fd.fd, a.source) != 0) {
      WLOG_ERR("failed to return %s/%s to the patch as %s/%s", volume, a.staged, workdir, a.source);
    } else {
      WLOG_ERR("%s returned to the patch as %s/%s", a.staged, workdir, a.source);
    }
  }
  UPDTRemoveStagedFiles(volume);
}

long long UPDTExtractNeed(const UPDT_PATCH_INFO& patch) {
  // The sizes come from the patch's VERSION: a sum past the type's range saturates instead of wrapping.
  __int128 need = static_cast<__int128>(patch.extractsize) + patch.packageextractsize + patch.indexdbextractsize +
                  patch.hdpackimgextractsize;
  if (need > INT64_MAX) return INT64_MAX;
  if (need < INT64_MIN) return INT64_MIN;
  return static_cast<long long>(need);
}

bool UPDTDecompressFits(long long need_kib, unsigned long long free_kib) {
  return need_kib > 0 && free_kib > static_cast<unsigned long long>(need_kib) + (kFreeMarginKiB - 1);
}

int UPDTStageArchives(const char* workdir, const char* volume, int decompress, const UPDT_PATCH_INFO& patch,
                      UPDT_STAGED_MOVES* moved, const UPDT_FILE_IDENTITY* checked) {
  UPDT_STAGED_MOVES ignored = 0;
  if (!moved) moved = &ignored;
  *moved = 0;
  wlib::Fd work_fd = OpenDirectory(workdir);
  wlib::Fd volume_fd = OpenDirectory(volume);
  if (work_fd.fd < 0 || volume_fd.fd < 0) return UPDT_RC_STAGING;
  // Opened once: what is checked, decompressed or moved is this one file, whatever its name says later.
  wlib::Fd in(openat(work_fd.fd, kRootArchive, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.fd >= 0 || errno != ENOENT) {
    struct stat st;
    if (in.fd < 0 || fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      WLOG_ERR("%s/%s is not a regular file", workdir, kRootArchive);
      return UPDT_RC_STAGING;
    }
    if (checked && !UPDTSameFile(UPDTFileIdentityFromStat(st), *checked)) {
      WLOG_ERR("the patch changed after it was checked: %s", kRootArchive);
      return UPDT_RC_NOT_AUTHENTIC;
    }
    int rc = StageRootArchive(in.fd, work_fd.fd, volume_fd.fd, volume, decompress, patch, moved);
    if (rc != 0) return rc;
  } else if (StageMovedArchive(workdir, volume_fd.fd, volume) != 0) {
    return UPDT_RC_STAGING;
  }
  UPDTProgressSet('C', 70);
  return MoveOtherArchives(work_fd.fd, volume_fd.fd, volume, moved) == 0 ? 0 : UPDT_RC_STAGING;
}
