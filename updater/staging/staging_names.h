// What the staging, its commit, its undo and the recovery of a cut run share: the staged names, how
// what stands at one is told apart (the update's own, or anything else), and the staging folder's
// journal, which says which patch the folder was staged from and which files are its own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>

#include "staged_archives.h"
#include "wlib/owners.h"

namespace staging {

/// Every bit of a staged-names mask: the rows of kUPDTStagedArchives, then the record.
constexpr int kNameCount = UPDT_STAGED_ARCHIVE_COUNT + 1;
constexpr UPDT_STAGED_MOVES kRootRows = 3U;  // the decompressed tar and the archive staged as it is
// Every row whose archive leaves the patch as it is (all but the decompressed tar).
constexpr UPDT_STAGED_MOVES kMovableRows = ((1U << UPDT_STAGED_ARCHIVE_COUNT) - 1) & ~1U;

/// The bit of a staged name.
UPDT_STAGED_MOVES BitOf(const char* staged);
/// The staged name of bit i of a mask.
const char* NameOf(int i);
/// Whether a staged name, or bit i, stands for the packages' folder.
bool IsFolderName(const char* staged);
bool IsFolderBit(int i);

/// What stands at a name: nothing, the update's own (root's regular file with one link, or root's
/// folder for the packages), or anything else.
enum class Found { kNothing, kOurs, kForeign };
Found Look(int dirfd, const char* name, bool folder);
/// Whether the staging folder open as folder_fd holds the update's own at the name of bit i: root's
/// regular file (of any number of links: one may be the patch's) or, for the packages, root's folder.
bool InFolder(int folder_fd, int i);

/// Something the update did not make goes out of the way: a link, FIFO or device is removed (never
/// followed); a file or folder, which holds someone's data, is renamed to "<name>.not-staged.<hex>" and
/// left as it is (removed when it cannot be renamed, unless it is a folder). 0, or -1 (logged).
int SetAside(int dirfd, const char* volume, const char* name);

/// The same for what stands at name in from_fd (the staging folder): renamed to a fresh
/// "<name>.not-staged.<hex>" at the top of the volume. 0, or -1 (logged).
int MoveAsideFrom(int from_fd, const char* name, int volume_fd, const char* volume);

wlib::Fd OpenDirectory(const char* path);

/// The identity of what stands at name in dirfd, never followed; {0, 0} when nothing does.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
  explicit operator bool() const { return ino != 0; }
};
Identity IdentityAt(int dirfd, const char* name);

/// Returns the archives of the rows in rows that from (the staging folder) holds to the patch, under
/// their names there, never over a file of the patch. The rows returned.
UPDT_STAGED_MOVES ReturnToPatch(int work_fd, int from_fd, const char* workdir, const char* from,
                                UPDT_STAGED_MOVES rows);

/// Which patch a staging folder was staged from ("<digest of VERSION> <digest of checksum.plim>") and
/// what it holds. The state says how far the run got: "staging" while it fills the folder, "staged"
/// once it is full (the commit may have begun), "committed" once the boot files are in place too.
struct Journal {
  std::string origin;
  std::string state;
  std::map<int, Identity> items;  // bit -> this update's file, in the folder or at the top
  std::map<int, Identity> kept;   // bit -> an earlier run's file of this very patch, left at the top
};
inline constexpr char kJournalName[] = ".journal";
inline constexpr char kStateStaging[] = "staging";
inline constexpr char kStateStaged[] = "staged";
inline constexpr char kStateCommitted[] = "committed";

/// The patch directory's origin as the journal writes it.
std::string PatchOrigin(int work_fd);
/// The journal in folder_fd; an empty one when there is none or it cannot be read.
Journal ReadJournal(int folder_fd);
/// Writes journal into folder_fd, whole and flushed. 0, or -1 (logged).
int WriteJournal(int folder_fd, const char* volume, const Journal& journal);

/// Adds to journal->kept the identity at the top of each name of kept.
void KeptIdentities(int volume_fd, UPDT_STAGED_MOVES kept, Journal* journal);
/// Adds to journal->items the identity of each name the update's own holds in the folder; the mask of
/// those names.
UPDT_STAGED_MOVES StagedIdentities(int folder_fd, Journal* journal);

/// Puts back what a commit had done, by the journal's identities: each of the update's files at the
/// top goes back into the folder (exchanged with the earlier staging the commit had taken there), and
/// what else the folder holds of an earlier staging goes back to its name. Nothing for a journal that
/// is not in the state "staged". 0, or -1 when a name could not be put back (logged).
int UndoSwaps(int folder_fd, int volume_fd, const char* volume, const Journal& journal);

/// A staging folder that stands at its name when a run starts: undone (UndoSwaps), its moved archives
/// returned to the patch open as work_fd when the journal names that patch (work_fd -1: never), moved
/// aside on the volume otherwise, then removed. Something else at its name is moved aside. The names of
/// the top that a finished commit of this very patch left are added to *kept (when given). 0, or -1.
int UndoLeftover(int work_fd, const char* workdir, int volume_fd, const char* volume,
                 UPDT_STAGED_MOVES* kept = nullptr);

}  // namespace staging
