#include "staging.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive_decompress.h"
#include "path_exists.h"
#include "progress.h"
#include "wlib/checksum.h"
#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/keyvalue.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";
// The staged names (the table below lists them all, for the cleanup).
constexpr const char kRootArchive[] = "hda1.tgz";
constexpr const char kStagedTar[] = "PlimUpgrade.tar";       // decompressed
constexpr const char kStagedTarGz[] = "PlimUpgrade.tar.gz";  // moved as it is
constexpr const char kPackages[] = "PlimUpgradePackages";    // a directory of package archives
constexpr long long kFreeMarginKiB = 10240;

int Move(const char* from, const char* to) { return WLIBCFileMove(from, to) == 0 ? 0 : -1; }

// Decompress when asked to, or when the volume has room for every extracted archive plus a margin.
bool ShouldDecompress(const char* volume, int decompress, const UPDT_PATCH_INFO& patch) {
  if (decompress) return true;
  long long need = UPDTExtractNeed(patch);
  if (need <= 0) {
    WLOG_ERR("Bad parameters %lld", need);
    return false;
  }
  struct statfs fs;
  if (statfs(volume, &fs) != 0) {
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

int WriteArchiveRecord(const char* archive, const char* volume) {
  int code = WLIBCChecksumRecordWrite(archive);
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
// without its record: when the patch's record lists hda1.tgz and what is staged is that very file, its
// record is written now. A listed archive found nowhere fails the staging: the boot images just
// installed must not be reported as an update without their root file system.
int StageMovedArchive(const char* workdir, const char* volume) {
  char record[4096];
  snprintf(record, sizeof record, "%s/%s", workdir, WLIB_CHECKSUM_RECORD);
  WLIB_CKSUM_LINE rec;
  if (WLIBCChecksumRecordFind(record, kRootArchive, &rec) != 0) return 0;
  char staged[4096];
  snprintf(staged, sizeof staged, "%s/%s", volume, kStagedTarGz);
  if (!UPDTNameTaken(staged) || !MatchesRecordLine(volume, kStagedTarGz, rec)) {
    WLOG_ERR("hda1.tgz is listed in the patch's record but is neither in %s nor staged", workdir);
    return -1;
  }
  WLOG_ERR("%s is the patch's hda1.tgz, moved by an interrupted run", staged);
  return WriteArchiveRecord(staged, volume);
}

UPDT_STAGED_MOVES MoveBit(const char* staged) {
  for (int i = 0; i < UPDT_STAGED_ARCHIVE_COUNT; ++i) {
    if (strcmp(kUPDTStagedArchives[i].staged, staged) == 0) return 1U << i;
  }
  return 0;
}

void MoveOtherArchives(const char* workdir, const char* volume, UPDT_STAGED_MOVES* moved) {
  for (const UPDT_STAGED_ARCHIVE& m : kUPDTStagedArchives) {
    if (strcmp(m.source, kRootArchive) == 0) continue;
    char from[4096];
    char to[4096];
    snprintf(from, sizeof from, "%s/%s", workdir, m.source);
    if (!UPDTNameTaken(from)) continue;
    snprintf(to, sizeof to, "%s/%s", volume, m.staged);
    if (Move(from, to) != 0) {
      WLOG_ERR("mv %s to %s/%s fail.", m.source, volume, m.staged);
    } else {
      *moved |= MoveBit(m.staged);
    }
  }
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
  for (const UPDT_STAGED_ARCHIVE& a : kUPDTStagedArchives) {
    std::string path = std::string(volume) + "/" + a.staged;
    if (!UPDTNameTaken(path.c_str())) continue;
    if (strcmp(a.staged, kPackages) == 0) {
      if (WLIBCFileRemove(path.c_str(), 1) != 0) {
        WLOG_ERR("remove %s fail [%m]", path.c_str());
      }
    } else if (unlink(path.c_str()) != 0) {
      WLOG_ERR("unlink %s fail [%m]", path.c_str());
    }
  }
}

void UPDTUnstageArchives(const char* workdir, const char* volume, UPDT_STAGED_MOVES moved) {
  if (!workdir || !volume) return;
  for (int i = 0; i < UPDT_STAGED_ARCHIVE_COUNT; ++i) {
    const UPDT_STAGED_ARCHIVE& a = kUPDTStagedArchives[i];
    if (!(moved & (1U << i))) continue;
    std::string staged = std::string(volume) + "/" + a.staged;
    std::string source = std::string(workdir) + "/" + a.source;
    if (UPDTNameTaken(source.c_str())) continue;  // never over a file of the patch
    if (Move(staged.c_str(), source.c_str()) != 0) {
      WLOG_ERR("failed to return %s to the patch as %s", staged.c_str(), source.c_str());
    } else {
      WLOG_ERR("%s returned to the patch as %s", a.staged, source.c_str());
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
                      UPDT_STAGED_MOVES* moved) {
  UPDT_STAGED_MOVES ignored = 0;
  if (!moved) moved = &ignored;
  *moved = 0;
  char source[4096];
  snprintf(source, sizeof source, "%s/%s", workdir, kRootArchive);
  if (UPDTNameTaken(source)) {
    struct stat st;
    if (stat(source, &st) != 0 || !S_ISREG(st.st_mode)) {
      WLOG_ERR("%s is not a regular file", source);
      return -1;
    }
    char target[4096];
    if (ShouldDecompress(volume, decompress, patch)) {
      WLOG_ERR("Decompress hda1.tgz to PlimUpgrade.tar");
      snprintf(target, sizeof target, "%s/%s", volume, kStagedTar);
      if (UPDTDecompressArchive(source, target, patch.extractsize) != 0) return -1;
    } else {
      WLOG_ERR("Move hda1.tgz to %s", kStagedTarGz);
      snprintf(target, sizeof target, "%s/%s", volume, kStagedTarGz);
      if (Move(source, target) != 0) {
        // The text still names the shell runner that once moved the archive: the log's readers know it.
        WLOG_ERR("UPDTExecute(/bin/mv -f %s %s) fail.", source, target);
        return -1;
      }
      *moved |= MoveBit(kStagedTarGz);
    }
    if (WriteArchiveRecord(target, volume) != 0) return -1;
  } else if (StageMovedArchive(workdir, volume) != 0) {
    return -1;
  }
  UPDTProgressSet('C', 70);
  MoveOtherArchives(workdir, volume, moved);
  return 0;
}
