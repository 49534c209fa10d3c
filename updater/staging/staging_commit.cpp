// The staging folder's life after it is full: the commit that gives its files their names at the top
// of the volume, the end of that commit, its undo, and the recovery of a folder that a cut run left.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "boot_backup_folder.h"
#include "staging.h"
#include "staging_names.h"
#include "wlib/checksum.h"
#include "wlib/fs.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";
}  // namespace

namespace staging {
namespace {

bool PatchHas(int work_fd, int i) {
  struct stat st;
  return i < UPDT_STAGED_ARCHIVE_COUNT &&
         fstatat(work_fd, kUPDTStagedArchives[i].source, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The names of entries that still stand at the top as the journal names them, for archives the patch
// no longer holds: a finished commit of this very patch moved them there. The root archive counts only
// with its record.
UPDT_STAGED_MOVES StillStanding(int volume_fd, int work_fd, const std::map<int, Identity>& entries) {
  UPDT_STAGED_MOVES standing = 0;
  for (const auto& [i, id] : entries) {
    if (IdentityAt(volume_fd, NameOf(i)) != id) continue;
    if (i < UPDT_STAGED_ARCHIVE_COUNT && (!(kMovableRows & (1U << i)) || PatchHas(work_fd, i))) continue;
    standing |= 1U << i;
  }
  if (!(standing & kRootRows) || !(standing & UPDT_STAGED_RECORD)) standing &= ~(kRootRows | UPDT_STAGED_RECORD);
  return standing;
}

// The folder holds what the update staged in it, as the journal names it, and a root archive comes
// with its record.
bool StillAsStaged(int folder_fd, const Journal& journal, const UPDT_STAGING& staging, const char* volume) {
  for (int i = 0; i < kNameCount; ++i) {
    if (!(staging.staged & (1U << i))) continue;
    auto item = journal.items.find(i);
    if (!InFolder(folder_fd, i) || item == journal.items.end() || IdentityAt(folder_fd, NameOf(i)) != item->second) {
      WLOG_ERR("%s is no longer what this update staged in %s/%s: nothing is committed", NameOf(i), volume,
               UPDT_STAGING_FOLDER);
      return false;
    }
  }
  UPDT_STAGED_MOVES standing = staging.staged | staging.kept;
  if (static_cast<bool>(standing & kRootRows) != static_cast<bool>(standing & UPDT_STAGED_RECORD)) {
    WLOG_ERR("the staging lacks the root archive or its record: nothing is committed");
    return false;
  }
  return true;
}

bool StandsAsCommitted(int volume_fd, const char* volume, const Journal& journal, const UPDT_STAGING& staging) {
  for (int i = 0; i < kNameCount; ++i) {
    const UPDT_STAGED_MOVES bit = 1U << i;
    const std::map<int, Identity>& entries = (staging.staged & bit) ? journal.items : journal.kept;
    auto entry = entries.find(i);
    if (!((staging.staged | staging.kept) & bit) ||
        (entry != entries.end() && IdentityAt(volume_fd, NameOf(i)) == entry->second)) {
      continue;
    }
    WLOG_ERR("%s/%s is not what this update staged there any more: the staging is not committed", volume, NameOf(i));
    return false;
  }
  return true;
}

// One staged name takes its place at the top: over the update's own earlier file there, which goes
// into the folder in the same step; what the update did not make is moved aside first.
int CommitName(int folder_fd, int volume_fd, const char* volume, int i) {
  const char* name = NameOf(i);
  Identity ours = IdentityAt(folder_fd, name);
  // The top names this very file already (a cut run staged it there): one name is enough.
  if (ours && IdentityAt(volume_fd, name) == ours) return unlinkat(folder_fd, name, 0);
  switch (Look(volume_fd, name, IsFolderBit(i))) {
    case Found::kOurs: return renameat2(folder_fd, name, volume_fd, name, RENAME_EXCHANGE);
    case Found::kForeign:
      if (SetAside(volume_fd, volume, name) != 0) return -1;
      break;
    case Found::kNothing: break;
  }
  return renameat2(folder_fd, name, volume_fd, name, RENAME_NOREPLACE);
}

// A name this update did not stage: an earlier update's staging there goes into the folder (removed
// once the commit is through, put back if it is undone); anything else is moved aside.
int Supersede(int folder_fd, int volume_fd, const char* volume, int i) {
  const char* name = NameOf(i);
  switch (Look(volume_fd, name, IsFolderBit(i))) {
    case Found::kNothing: return 0;
    case Found::kForeign: return SetAside(volume_fd, volume, name);
    case Found::kOurs: break;
  }
  if (renameat2(volume_fd, name, folder_fd, name, RENAME_NOREPLACE) != 0) return -1;
  WLOG_ERR("%s/%s, staged by an earlier update, is superseded", volume, name);
  return 0;
}
}  // namespace

void KeptIdentities(int volume_fd, UPDT_STAGED_MOVES kept, Journal* journal) {
  for (int i = 0; i < kNameCount; ++i) {
    if (kept & (1U << i)) journal->kept[i] = IdentityAt(volume_fd, NameOf(i));
  }
}

UPDT_STAGED_MOVES StagedIdentities(int folder_fd, Journal* journal) {
  UPDT_STAGED_MOVES staged = 0;
  for (int i = 0; i < kNameCount; ++i) {
    if (!InFolder(folder_fd, i)) continue;
    journal->items[i] = IdentityAt(folder_fd, NameOf(i));
    staged |= 1U << i;
  }
  return staged;
}

int UndoSwaps(int folder_fd, int volume_fd, const char* volume, const Journal& journal) {
  // Only a full staging was ever committed; until then the folder holds the update's own files alone.
  if (journal.state != kStateStaged) return 0;
  int result = 0;
  for (const auto& [i, id] : journal.items) {
    const char* name = NameOf(i);
    if (IdentityAt(volume_fd, name) != id) continue;
    bool back = IdentityAt(folder_fd, name) ? renameat2(folder_fd, name, volume_fd, name, RENAME_EXCHANGE) == 0
                                            : renameat2(volume_fd, name, folder_fd, name, RENAME_NOREPLACE) == 0;
    if (!back) {
      WLOG_ERR("failed to take %s/%s back into %s [%m]", volume, name, UPDT_STAGING_FOLDER);
      result = -1;
    }
  }
  for (int i = 0; i < kNameCount; ++i) {
    const char* name = NameOf(i);
    Identity here = IdentityAt(folder_fd, name);
    auto item = journal.items.find(i);
    if (!here || (item != journal.items.end() && item->second == here)) continue;
    if (renameat2(folder_fd, name, volume_fd, name, RENAME_NOREPLACE) == 0) {
      WLOG_ERR("%s/%s of an earlier update is put back", volume, name);
    } else if (errno != EEXIST) {
      WLOG_ERR("failed to put back %s/%s [%m]", volume, name);
      result = -1;
    }
  }
  if (WLIBCFileSyncDirAt(volume_fd) != 0 || WLIBCFileSyncDirAt(folder_fd) != 0) {
    WLOG_ERR("failed to flush %s [%m]", volume);
    result = -1;
  }
  return result;
}

int UndoLeftover(int work_fd, const char* workdir, int volume_fd, const char* volume, UPDT_STAGED_MOVES* kept) {
  switch (Look(volume_fd, UPDT_STAGING_FOLDER, true)) {
    case Found::kNothing: return 0;
    case Found::kForeign: return SetAside(volume_fd, volume, UPDT_STAGING_FOLDER);
    case Found::kOurs: break;
  }
  wlib::Fd folder = UPDTVolumeFolderOpen(volume, UPDT_STAGING_FOLDER);
  if (folder.fd < 0) return SetAside(volume_fd, volume, UPDT_STAGING_FOLDER);
  Journal journal = ReadJournal(folder.fd);
  const bool same = work_fd >= 0 && !journal.origin.empty() && journal.origin == PatchOrigin(work_fd);
  if (journal.state == kStateCommitted) {
    // A finished commit: its files stand at the top; the folder only says which patch they are.
    std::map<int, Identity> entries = journal.items;
    entries.insert(journal.kept.begin(), journal.kept.end());
    if (same && kept) *kept |= StillStanding(volume_fd, work_fd, entries);
  } else {
    WLOG_ERR("removing %s/%s, left by a run that did not finish", volume, UPDT_STAGING_FOLDER);
    UndoSwaps(folder.fd, volume_fd, volume, journal);
    if (same && kept) *kept |= StillStanding(volume_fd, work_fd, journal.kept);
    if (same) {
      ReturnToPatch(work_fd, folder.fd, workdir, UPDT_STAGING_FOLDER, kMovableRows);
    } else {
      // Another patch's archives, or of no patch known: kept for their owner, never staged with this one.
      for (int i = 0; i < UPDT_STAGED_ARCHIVE_COUNT; ++i) {
        if ((kMovableRows & (1U << i)) && InFolder(folder.fd, i))
          MoveAsideFrom(folder.fd, NameOf(i), volume_fd, volume);
      }
    }
  }
  if (UPDTVolumeFolderRemoveHeld(volume, UPDT_STAGING_FOLDER, folder.fd) != 0) {
    WLOG_ERR("remove %s/%s fail [%m]", volume, UPDT_STAGING_FOLDER);
    return -1;
  }
  return 0;
}

}  // namespace staging

UPDT_STAGED_MOVES UPDTRecoverStaging(const char* workdir, const char* volume) {
  if (!workdir || !volume) return 0;
  wlib::Fd volume_fd(open(volume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  wlib::Fd work_fd = staging::OpenDirectory(workdir);
  // A volume that cannot be opened is the pre-checks' to report.
  if (volume_fd.fd < 0 || work_fd.fd < 0) return 0;
  UPDT_STAGED_MOVES kept = 0;
  staging::UndoLeftover(work_fd.fd, workdir, volume_fd.fd, volume, &kept);
  return kept;
}

int UPDTCommitStaging(const char* workdir, const char* volume, UPDT_STAGING* staging) {
  wlib::Fd volume_fd = staging::OpenDirectory(volume);
  const int folder = staging->folder.fd;
  if (volume_fd.fd < 0 || folder < 0) {
    WLOG_ERR("nothing staged in %s/%s to commit", volume, UPDT_STAGING_FOLDER);
    return -1;
  }
  staging::Journal journal = staging::ReadJournal(folder);
  if (journal.state != staging::kStateStaged || !staging::StillAsStaged(folder, journal, *staging, volume)) return -1;
  // The archives first, their record last: a record never describes an archive not yet in place.
  for (int i = 0; i < staging::kNameCount; ++i) {
    const UPDT_STAGED_MOVES bit = 1U << i;
    if (staging->kept & bit) continue;
    int rc = (staging->staged & bit) ? staging::CommitName(folder, volume_fd.fd, volume, i)
                                     : staging::Supersede(folder, volume_fd.fd, volume, i);
    if (rc != 0) {
      WLOG_ERR("failed to stage %s/%s [%m]", volume, staging::NameOf(i));
      return -1;
    }
  }
  if (WLIBCFileSyncDirAt(volume_fd.fd) != 0 || WLIBCFileSyncDirAt(folder) != 0) {
    WLOG_ERR("failed to stage %s/%s [%m]", volume, WLIB_CHECKSUM_RECORD);
    return -1;
  }
  // Others may rename names at the top while the commit runs: it stands only if each name holds what
  // this update put there.
  if (!staging::StandsAsCommitted(volume_fd.fd, volume, journal, *staging)) return -1;
  // From here on the staging stands: the next run after a cut leaves it, and never takes it back into
  // the patch while the boot files may already be this update's.
  journal.state = staging::kStateCommitted;
  if (staging::WriteJournal(folder, volume, journal) != 0) return -1;
  WLOG_ERR("the staged archives are in place in %s", volume);
  // The root archive staged as that very file leaves the patch now, while its name still names it.
  wlib::Fd work_fd = staging::OpenDirectory(workdir);
  struct stat now;
  if (staging->root_linked && work_fd.fd >= 0 &&
      fstatat(work_fd.fd, PATCH_FILE_ROOT_ARCHIVE, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == staging->root_dev &&
      now.st_ino == staging->root_ino && unlinkat(work_fd.fd, PATCH_FILE_ROOT_ARCHIVE, 0) == 0) {
    staging->moved |= staging::BitOf(UPDT_STAGED_ROOT_TAR_GZ);
  }
  return 0;
}

void UPDTFinishStaging(const char* volume, UPDT_STAGING* staging) {
  if (!staging || staging->folder.fd < 0) return;
  // What the commit superseded goes; the journal stays, the record of what this patch committed.
  if (UPDTVolumeFolderEmpty(staging->folder.fd, staging::kJournalName) != 0 ||
      WLIBCFileSyncDirAt(staging->folder.fd) != 0) {
    WLOG_ERR("failed to remove the superseded staging from %s/%s [%m]", volume, UPDT_STAGING_FOLDER);
  }
  staging->folder.Reset();
}

void UPDTUnstageArchives(const char* workdir, const char* volume, UPDT_STAGING* staging) {
  if (!staging || staging->folder.fd < 0 || !workdir || !volume) return;
  wlib::Fd work_fd = staging::OpenDirectory(workdir);
  wlib::Fd volume_fd = staging::OpenDirectory(volume);
  const int folder = staging->folder.fd;
  if (volume_fd.fd < 0) return;
  WLOG_ERR("taking back this update's staging in %s/%s", volume, UPDT_STAGING_FOLDER);
  staging::Journal journal = staging::ReadJournal(folder);
  if (journal.state == staging::kStateCommitted) {
    // An undo cut short is finished by the next run, not taken for a commit.
    journal.state = staging::kStateStaged;
    staging::WriteJournal(folder, volume, journal);
  }
  staging::UndoSwaps(folder, volume_fd.fd, volume, journal);
  UPDT_STAGED_MOVES moved = staging->moved;
  if (moved && work_fd.fd >= 0) {
    moved &= ~staging::ReturnToPatch(work_fd.fd, folder, workdir, UPDT_STAGING_FOLDER, moved);
  }
  for (int i = 0; i < UPDT_STAGED_ARCHIVE_COUNT; ++i) {
    if (moved & (1U << i)) WLOG_ERR("%s: not found to return to the patch", kUPDTStagedArchives[i].staged);
  }
  if (staging->kept) {
    // What an earlier run of this patch committed stays at the top, and so does the record of it.
    staging::Journal left;
    left.origin = journal.origin;
    left.state = staging::kStateCommitted;
    left.kept = journal.kept;
    if (UPDTVolumeFolderEmpty(folder, staging::kJournalName) != 0 || staging::WriteJournal(folder, volume, left) != 0) {
      WLOG_ERR("failed to empty %s/%s [%m]", volume, UPDT_STAGING_FOLDER);
    }
  } else if (UPDTVolumeFolderRemoveHeld(volume, UPDT_STAGING_FOLDER, folder) != 0) {
    WLOG_ERR("remove %s/%s fail [%m]", volume, UPDT_STAGING_FOLDER);
  }
  staging->folder.Reset();
}
