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
#include "boot_backup_folder.h"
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
constexpr const char kRootArchive[] = PATCH_FILE_ROOT_ARCHIVE;
constexpr const char kStagedTar[] = UPDT_STAGED_ROOT_TAR;
constexpr const char kStagedTarGz[] = UPDT_STAGED_ROOT_TAR_GZ;
constexpr const char kPackages[] = UPDT_STAGED_PACKAGES;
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

// Readies a staged name at the top of the volume: free, or what the update itself made there (replaced
// only at the commit).
int Ready(int dirfd, const char* volume, const char* name, bool folder) {
  return Look(dirfd, name, folder) == Found::kForeign ? SetAside(dirfd, volume, name) : 0;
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

// The record of the staged archive name, written beside it in the staging folder; archive is the path
// the log names. known: the checksum tool's result for it when it read the archive as it was written
// (null or empty: the tool runs on the staged file now).
int WriteArchiveRecord(int volume_fd, int staging_fd, const char* name, const char* archive, const char* volume,
                       const WLIB_CKSUM_KNOWN* known = nullptr) {
  if (known && !known->checksum[0]) known = nullptr;
  int code = Ready(volume_fd, volume, WLIB_CHECKSUM_RECORD, false) == 0
                 ? WLIBCChecksumRecordWriteKnownAt(staging_fd, name, known)
                 : WLIB_ERR_OPEN;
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

// hda1.tgz is not in the patch directory. A run cut short after its commit leaves it staged (without
// its record when cut before that): when the patch's record lists hda1.tgz and what is staged is that
// very file (and root's own), it is staged again as it is, with its record. A listed archive found
// nowhere fails the staging: the boot images must not be installed without their root file system.
int StageMovedArchive(const char* workdir, int volume_fd, int staging_fd, const char* volume) {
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
  if (linkat(volume_fd, kStagedTarGz, staging_fd, kStagedTarGz, 0) != 0) {
    WLOG_ERR("failed to stage %s again [%m]", staged);
    return -1;
  }
  return WriteArchiveRecord(volume_fd, staging_fd, kStagedTarGz, staged, volume);
}

UPDT_STAGED_MOVES MoveBit(const char* staged) {
  for (int i = 0; i < UPDT_STAGED_ARCHIVE_COUNT; ++i) {
    if (strcmp(kUPDTStagedArchives[i].staged, staged) == 0) return 1U << i;
  }
  return 0;
}

// Stages the archive open as in, that very file, as name in the staging folder: a new link to it, or
// a whole copy on another file system. The patch keeps its name until the commit.
int LinkOpenArchive(int in, int staging_fd, const char* name, UPDT_STAGING* staging) {
  struct stat source;
  if (fstat(in, &source) != 0) return -1;
  if (linkat(in, "", staging_fd, name, AT_EMPTY_PATH) == 0) {
    // The patch's file may never have been flushed: it is now part of what the next boot needs.
    if (fsync(in) != 0) return -1;
  } else if (errno != EXDEV || WLIBCFileCopyWhole(in, staging_fd, name) != 0) {
    return -1;
  }
  staging->root_linked = true;
  staging->root_dev = source.st_dev;
  staging->root_ino = source.st_ino;
  return 0;
}

// The root-file-system archive open as in (workdir's hda1.tgz), decompressed or staged as it is, and
// its record. 0 or a status.
int StageRootArchive(int in, const char* workdir, int volume_fd, int staging_fd, const char* volume, int decompress,
                     const UPDT_PATCH_INFO& patch, UPDT_STAGING* staging) {
  char source[4096];
  snprintf(source, sizeof source, "%s/%s", workdir, kRootArchive);
  char target[4096];
  const char* name;
  WLIB_CKSUM_KNOWN known = {};
  if (ShouldDecompress(volume_fd, volume, decompress, patch)) {
    WLOG_ERR("Decompress hda1.tgz to PlimUpgrade.tar");
    name = kStagedTar;
    snprintf(target, sizeof target, "%s/%s", volume, name);
    if (Ready(volume_fd, volume, name, false) != 0 ||
        UPDTDecompressArchive(in, source, staging_fd, name, target, patch.extractsize, &known) != 0) {
      return UPDT_RC_STAGING;
    }
  } else {
    WLOG_ERR("Move hda1.tgz to %s", kStagedTarGz);
    name = kStagedTarGz;
    snprintf(target, sizeof target, "%s/%s", volume, name);
    if (Ready(volume_fd, volume, name, false) != 0 || LinkOpenArchive(in, staging_fd, name, staging) != 0) {
      // The text still names the shell runner that once moved the archive: the log's readers know it.
      WLOG_ERR("UPDTExecute(/bin/mv -f %s %s) fail. [%m]", source, target);
      return UPDT_RC_STAGING;
    }
  }
  return WriteArchiveRecord(volume_fd, staging_fd, name, target, volume, &known) == 0 ? 0 : UPDT_RC_STAGING;
}

// The package folder and the other archives go whole into the staging folder or fail the staging.
int MoveOtherArchives(int work_fd, int volume_fd, int staging_fd, const char* volume, UPDT_STAGED_MOVES* moved) {
  for (const UPDT_STAGED_ARCHIVE& m : kUPDTStagedArchives) {
    if (strcmp(m.source, kRootArchive) == 0) continue;
    struct stat st;
    if (fstatat(work_fd, m.source, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (Ready(volume_fd, volume, m.staged, IsFolder(m.staged)) != 0 ||
        WLIBCFileMoveAt(work_fd, m.source, staging_fd, m.staged) != 0) {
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

// Returns the archives of the rows in rows that from (the staging folder or the top of the volume)
// holds to the patch, under their names there, never over a file of the patch. The rows returned.
UPDT_STAGED_MOVES ReturnToPatch(int work_fd, int from_fd, const char* workdir, const char* from,
                                UPDT_STAGED_MOVES rows) {
  UPDT_STAGED_MOVES returned = 0;
  for (int i = 0; i < UPDT_STAGED_ARCHIVE_COUNT; ++i) {
    const UPDT_STAGED_ARCHIVE& a = kUPDTStagedArchives[i];
    if (!(rows & (1U << i))) continue;
    struct stat st;
    if (fstatat(work_fd, a.source, &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (Look(from_fd, a.staged, IsFolder(a.staged)) != Found::kOurs) continue;
    if (WLIBCFileMoveAt(from_fd, a.staged, work_fd, a.source) != 0) {
      WLOG_ERR("failed to return %s/%s to the patch as %s/%s", from, a.staged, workdir, a.source);
      continue;
    }
    WLOG_ERR("%s returned to the patch as %s/%s", a.staged, workdir, a.source);
    returned |= 1U << i;
  }
  return returned;
}

// Every row whose archive leaves the patch as it is (all but the decompressed tar).
constexpr UPDT_STAGED_MOVES kMovableRows = ((1U << UPDT_STAGED_ARCHIVE_COUNT) - 1) & ~1U;

// A staging folder a cut run left: what it had moved there goes back to the patch (when workdir is
// given), then the folder goes. Something else at its name is moved aside. 0, or -1 (logged).
int ClearStagingFolder(const char* workdir, int volume_fd, const char* volume) {
  switch (Look(volume_fd, UPDT_STAGING_FOLDER, true)) {
    case Found::kNothing: return 0;
    case Found::kForeign: return SetAside(volume_fd, volume, UPDT_STAGING_FOLDER);
    case Found::kOurs: break;
  }
  WLOG_ERR("removing %s/%s, left by a run that did not finish", volume, UPDT_STAGING_FOLDER);
  wlib::Fd folder = UPDTVolumeFolderOpen(volume, UPDT_STAGING_FOLDER);
  if (workdir && folder.fd >= 0) {
    wlib::Fd work_fd = OpenDirectory(workdir);
    if (work_fd.fd >= 0) ReturnToPatch(work_fd.fd, folder.fd, workdir, UPDT_STAGING_FOLDER, kMovableRows);
  }
  if (UPDTVolumeFolderRemove(volume, UPDT_STAGING_FOLDER) != 0) {
    WLOG_ERR("remove %s/%s fail [%m]", volume, UPDT_STAGING_FOLDER);
    return -1;
  }
  return 0;
}

// Gives one staged name of the staging folder its place at the top of the volume: renamed over our
// own file there, exchanged with our own folder (a rename cannot replace a folder that holds files;
// the old one leaves with the staging folder).
int CommitName(int staging_fd, int volume_fd, const char* volume, const char* name, bool folder) {
  struct stat st;
  if (fstatat(staging_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  if (Ready(volume_fd, volume, name, folder) != 0) return -1;
  if (folder && Look(volume_fd, name, true) == Found::kOurs) {
    return renameat2(staging_fd, name, volume_fd, name, RENAME_EXCHANGE);
  }
  return renameat(staging_fd, name, volume_fd, name);
}
}  // namespace

void UPDTRemoveStagedFiles(const char* volume) {
  if (!volume) return;
  wlib::Fd volume_fd = OpenDirectory(volume);
  if (volume_fd.fd < 0) return;
  ClearStagingFolder(nullptr, volume_fd.fd, volume);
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
  if (moved && work_fd.fd >= 0 && volume_fd.fd >= 0) {
    wlib::Fd folder = UPDTVolumeFolderOpen(volume, UPDT_STAGING_FOLDER);
    if (folder.fd >= 0) moved &= ~ReturnToPatch(work_fd.fd, folder.fd, workdir, UPDT_STAGING_FOLDER, moved);
    moved &= ~ReturnToPatch(work_fd.fd, volume_fd.fd, workdir, volume, moved);
    for (int i = 0; i < UPDT_STAGED_ARCHIVE_COUNT; ++i) {
      if (moved & (1U << i)) WLOG_ERR("%s: not found to return to the patch", kUPDTStagedArchives[i].staged);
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
                      UPDT_STAGING* staging, const UPDT_FILE_IDENTITY* checked) {
  UPDT_STAGING ignored;
  if (!staging) staging = &ignored;
  *staging = UPDT_STAGING();
  wlib::Fd work_fd = OpenDirectory(workdir);
  wlib::Fd volume_fd = OpenDirectory(volume);
  if (work_fd.fd < 0 || volume_fd.fd < 0) return UPDT_RC_STAGING;
  if (ClearStagingFolder(workdir, volume_fd.fd, volume) != 0) return UPDT_RC_STAGING;
  wlib::Fd staging_fd = UPDTVolumeFolderMake(volume, UPDT_STAGING_FOLDER);
  if (staging_fd.fd < 0) return UPDT_RC_STAGING;
  // Opened once: what is checked, decompressed or staged is this one file, whatever its name says later.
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
    int rc = StageRootArchive(in.fd, workdir, volume_fd.fd, staging_fd.fd, volume, decompress, patch, staging);
    if (rc != 0) return rc;
  } else if (StageMovedArchive(workdir, volume_fd.fd, staging_fd.fd, volume) != 0) {
    return UPDT_RC_STAGING;
  }
  UPDTProgressSet('C', 70);
  if (MoveOtherArchives(work_fd.fd, volume_fd.fd, staging_fd.fd, volume, &staging->moved) != 0) return UPDT_RC_STAGING;
  // Everything staged reaches the disk before anything depends on it: the commit renames only.
  if (syncfs(staging_fd.fd) != 0 || WLIBCFileSyncDirAt(staging_fd.fd) != 0) {
    WLOG_ERR("failed to flush %s [%m]", volume);
    return UPDT_RC_STAGING;
  }
  return 0;
}

int UPDTCommitStaging(const char* workdir, const char* volume, UPDT_STAGING* staging) {
  wlib::Fd volume_fd = OpenDirectory(volume);
  wlib::Fd staging_fd = UPDTVolumeFolderOpen(volume, UPDT_STAGING_FOLDER);
  if (volume_fd.fd < 0 || staging_fd.fd < 0) {
    WLOG_ERR("nothing staged in %s/%s to commit", volume, UPDT_STAGING_FOLDER);
    return -1;
  }
  // The archives first, their record last: a record never describes an archive not yet in place.
  for (const UPDT_STAGED_ARCHIVE& a : kUPDTStagedArchives) {
    if (CommitName(staging_fd.fd, volume_fd.fd, volume, a.staged, IsFolder(a.staged)) != 0) {
      WLOG_ERR("failed to stage %s/%s [%m]", volume, a.staged);
      return -1;
    }
  }
  if (CommitName(staging_fd.fd, volume_fd.fd, volume, WLIB_CHECKSUM_RECORD, false) != 0 ||
      WLIBCFileSyncDirAt(volume_fd.fd) != 0) {
    WLOG_ERR("failed to stage %s/%s [%m]", volume, WLIB_CHECKSUM_RECORD);
    return -1;
  }
  WLOG_ERR("the staged archives are in place in %s", volume);
  // The root archive staged as that very file leaves the patch now, while its name still names it.
  wlib::Fd work_fd = OpenDirectory(workdir);
  struct stat now;
  if (staging->root_linked && work_fd.fd >= 0 && fstatat(work_fd.fd, kRootArchive, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == staging->root_dev && now.st_ino == staging->root_ino &&
      unlinkat(work_fd.fd, kRootArchive, 0) == 0) {
    staging->moved |= MoveBit(kStagedTarGz);
  }
  if (UPDTVolumeFolderRemove(volume, UPDT_STAGING_FOLDER) != 0) {
    WLOG_ERR("remove %s/%s fail [%m]", volume, UPDT_STAGING_FOLDER);
  }
  return 0;
}
