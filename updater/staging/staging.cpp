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
#include "staging_names.h"
#include "wlib/checksum.h"
#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/keyvalue.h"
#include "wlib/log.h"
#include "wlib/owners.h"

namespace {
using staging::Found;
using staging::Look;
using staging::OpenDirectory;
using staging::SetAside;
constexpr const char kWlibModule[] = "updater";
constexpr const char kRootArchive[] = PATCH_FILE_ROOT_ARCHIVE;
constexpr const char kStagedTar[] = UPDT_STAGED_ROOT_TAR;
constexpr const char kStagedTarGz[] = UPDT_STAGED_ROOT_TAR_GZ;
constexpr long long kFreeMarginKiB = 10240;

// Readies a staged name at the top of the volume: free, or what the update itself made there (replaced
// only at the commit).
int Ready(int dirfd, const char* volume, const char* name, bool folder) {
  return Look(dirfd, name, folder) == Found::kForeign ? SetAside(dirfd, volume, name) : 0;
}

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
int StageMovedArchive(const char* workdir, int volume_fd, int staging_fd, const char* volume, UPDT_STAGING* staging) {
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
  // Its only other name is at the top: an undo returns it to the patch, where it came from.
  staging->moved |= staging::BitOf(kStagedTarGz);
  return WriteArchiveRecord(volume_fd, staging_fd, kStagedTarGz, staged, volume);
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
int MoveOtherArchives(int work_fd, int volume_fd, int staging_fd, const char* volume, UPDT_STAGING* staging) {
  UPDT_STAGED_MOVES* moved = &staging->moved;
  for (const UPDT_STAGED_ARCHIVE& m : kUPDTStagedArchives) {
    if (strcmp(m.source, kRootArchive) == 0 || (staging->kept & staging::BitOf(m.staged))) continue;
    struct stat st;
    if (fstatat(work_fd, m.source, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (Ready(volume_fd, volume, m.staged, staging::IsFolderName(m.staged)) != 0 ||
        WLIBCFileMoveAt(work_fd, m.source, staging_fd, m.staged) != 0) {
      WLOG_ERR("mv %s to %s/%s fail. [%m]", m.source, volume, m.staged);
      return -1;
    }
    *moved |= staging::BitOf(m.staged);
  }
  return 0;
}

}  // namespace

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
  UPDT_STAGED_MOVES kept = staging->kept;
  *staging = UPDT_STAGING();
  staging->kept = kept;
  wlib::Fd work_fd = OpenDirectory(workdir);
  wlib::Fd volume_fd = OpenDirectory(volume);
  if (work_fd.fd < 0 || volume_fd.fd < 0) return UPDT_RC_STAGING;
  // A folder there now appeared after the patch was checked: nothing of it goes into the patch.
  if (staging::UndoLeftover(-1, workdir, volume_fd.fd, volume) != 0) return UPDT_RC_STAGING;
  staging->folder = UPDTVolumeFolderMake(volume, UPDT_STAGING_FOLDER);
  const int staging_fd = staging->folder.fd;
  staging::Journal journal;
  journal.origin = staging::PatchOrigin(work_fd.fd);
  journal.state = staging::kStateStaging;
  staging::KeptIdentities(volume_fd.fd, kept, &journal);
  if (staging_fd < 0 || staging::WriteJournal(staging_fd, volume, journal) != 0) return UPDT_RC_STAGING;
  // Opened once: what is checked, decompressed or staged is this one file, whatever its name says later.
  wlib::Fd in(openat(work_fd.fd, kRootArchive, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (kept & staging::kRootRows) {
    WLOG_ERR("hda1.tgz: staged and committed by an earlier run of this patch, left as it stands");
  } else if (in.fd >= 0 || errno != ENOENT) {
    struct stat st;
    if (in.fd < 0 || fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      WLOG_ERR("%s/%s is not a regular file", workdir, kRootArchive);
      return UPDT_RC_STAGING;
    }
    if (checked && !UPDTSameFile(UPDTFileIdentityFromStat(st), *checked)) {
      WLOG_ERR("the patch changed after it was checked: %s", kRootArchive);
      return UPDT_RC_NOT_AUTHENTIC;
    }
    int rc = StageRootArchive(in.fd, workdir, volume_fd.fd, staging_fd, volume, decompress, patch, staging);
    if (rc != 0) return rc;
  } else if (StageMovedArchive(workdir, volume_fd.fd, staging_fd, volume, staging) != 0) {
    return UPDT_RC_STAGING;
  }
  UPDTProgressSet('C', 70);
  if (MoveOtherArchives(work_fd.fd, volume_fd.fd, staging_fd, volume, staging) != 0) return UPDT_RC_STAGING;
  // What the commit will take to the top, named by identity: the folder's own files.
  staging->staged = staging::StagedIdentities(staging_fd, &journal);
  journal.state = staging::kStateStaged;
  if (staging::WriteJournal(staging_fd, volume, journal) != 0) return UPDT_RC_STAGING;
  // Everything staged reaches the disk before anything depends on it: the commit renames only.
  if (syncfs(staging_fd) != 0 || WLIBCFileSyncDirAt(staging_fd) != 0) {
    WLOG_ERR("failed to flush %s [%m]", volume);
    return UPDT_RC_STAGING;
  }
  return 0;
}
