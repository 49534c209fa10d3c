// File-system and volume helpers: the mount table, free space, data-volume paths, mkdir -p, touch,
// directory listing, and copying, moving and removing files.
#pragma once
#include <sys/types.h>

#include <cstdint>

#include "wlib/strlist.h"

#define WLIB_MOUNTS_PATH "/proc/mounts"

// FS_INFO.state
#define WLIB_FS_STATE_RW 1
#define WLIB_FS_STATE_RO 2  // mounted read-only, or damaged

// FS_INFO.type
#define WLIB_FS_TYPE_FAT 0
#define WLIB_FS_TYPE_EXT3 1  // ext2/ext3, and tmpfs
#define WLIB_FS_TYPE_EXT4 2
#define WLIB_FS_TYPE_BTRFS 3
#define WLIB_FS_TYPE_ZFS 4
#define WLIB_FS_TYPE_NTFS 5  // also FUSE
#define WLIB_FS_TYPE_CIFS 6
#define WLIB_FS_TYPE_HFSPLUS 7
#define WLIB_FS_TYPE_ISO9660 8
#define WLIB_FS_TYPE_UDF 9
#define WLIB_FS_TYPE_GLUSTERFS 10
#define WLIB_FS_TYPE_UBIFS 11
#define WLIB_FS_TYPE_AUFS 13
#define WLIB_FS_TYPE_NFS 14
#define WLIB_FS_TYPE_EXFAT 18

/// One mounted file system.
struct FS_INFO {
  char mount_point[256];
  char device[256];    // the mount table's source field
  uint64_t available;  // bytes available to unprivileged users
  uint64_t total;      // bytes in the file system
  int32_t state;       // WLIB_FS_STATE_*
  int32_t type;        // WLIB_FS_TYPE_*
  uint64_t free_inodes;
  uint64_t total_inodes;
};

// WLIB_FS_FILTER.flags
#define WLIB_FS_FILTER_RW 0x1
#define WLIB_FS_FILTER_RO 0x2

/// Which mounted directories WLIBCFSPathEnum lists.
struct WLIB_FS_FILTER {
  const char* prefix;  // the directory must begin with it; null: any
  int flags;           // 0 any; WLIB_FS_FILTER_RW and/or WLIB_FS_FILTER_RO
};

// WLIB_VOLUME_ID.kind
#define WLIB_VOLUME_INTERNAL 0x01   // /volume<n>
#define WLIB_VOLUME_EXPANSION 0x02  // /volumeX<n>
#define WLIB_VOLUME_USB 0x04        // /volumeUSB<n>
#define WLIB_VOLUME_SATA 0x08       // /volumeSATA<n>
#define WLIB_VOLUME_GLUSTER 0x40    // /volumeGluster<n>

struct WLIB_VOLUME_ID {
  int32_t number;
  int32_t kind;
};

// WLIBCFileEnumDir flags; neither means both.
#define WLIB_ENUM_DIRS 0x040
#define WLIB_ENUM_FILES 0x080

/// Looks up every mount point of list in the mount table. *out receives an array with one slot per
/// item (null where nothing usable is mounted); the caller frees the records with WLIBCFSInfoFree and
/// the array with free(). Returns the number of records filled, or -1 (*out null).
int FSInfoGetAll(const WLIBStrList* list, FS_INFO*** out);
/// FSInfoGetAll over the given mount table.
int FSInfoGetAllFrom(const char* mounts_path, const WLIBStrList* list, FS_INFO*** out);

/// One mount point: *out receives its record or null. 1 when mounted, 0 when not, -1 on failure.
int WLIBCFSInfoGet(const char* mount_point, FS_INFO** out);
/// WLIBCFSInfoGet over the given mount table.
int WLIBCFSInfoGetFrom(const char* mounts_path, const char* mount_point, FS_INFO** out);

/// Releases one record; null is ignored.
void WLIBCFSInfoFree(FS_INFO* info);

/// Appends the mounted directories that match filter (null: all) to *list, in mount-table order.
/// 0, or -1 on failure.
int WLIBCFSPathEnum(const WLIB_FS_FILTER* filter, WLIBStrList** list);
/// WLIBCFSPathEnum over the given mount table.
int WLIBCFSPathEnumFrom(const char* mounts_path, const WLIB_FS_FILTER* filter, WLIBStrList** list);

/// Bytes available to unprivileged users on the file system holding path; 0 when it cannot be examined.
uint64_t WLIBCFSGetAvailSize(const char* path);

/// 1 when path lies on a data volume (*id filled), 0 when not (*id untouched), -1 for a null argument.
int WLIBCVolumePathParse(const char* path, WLIB_VOLUME_ID* id);

/// mkdir -p. mode -1: 0777 under the umask, otherwise exactly mode. uid and gid both -1: owner left
/// alone; otherwise every directory created gets that owner (-1 of one: the effective id). replace
/// removes a non-directory in the way. *end (when given) points into path at the end of the component
/// that failed, or of the last one handled. 0, or -1 with errno and the error record set.
int PLIMFSMkdirP(const char* path, const char** end, int replace, uid_t uid, gid_t gid, int mode);

/// Readies a fixed name that the update service trusts (a file that root writes at a fixed name in a
/// shared directory): whatever stands there that is not a regular file of this user with one link
/// (a symbolic link, a FIFO, a device, a hard link, another user's file) is removed, so that it is
/// never written through and never left in place. 0 when the name is free or holds such a file of
/// ours; -1 when what is there cannot be removed (a directory is never removed).
int WLIBCFileClaim(const char* path);

/// Creates path empty unless it is a regular file already (left untouched). Never writes through a
/// symbolic link. 0 when path is a regular file afterwards, -1 otherwise.
int WLIBCFileTouch(const char* path);

// The copies, moves and removals of the update, done in the process with the results of cp -f,
// cp -af, mkdir -p, mv -f, rm -f and rm -rf. Each returns 0, or 1 (those tools' failure status) with
// errno.

/// cp -f from to; to may be a directory, which then gets the file under from's base name. An existing
/// target is written over in place (its mode stays), or removed and made anew when it cannot be opened
/// for writing; a new one gets from's permissions under the umask. The same file as from is refused.
/// preserve (cp -af): the copy gets from's owner, mode and times too, and a link at from is refused.
int WLIBCFileCopy(const char* from, const char* to, int preserve);

/// Copies everything left to read on in into out (no flush). 0, or 1 with errno.
int WLIBCFileCopyData(int in, int out);

/// Writes the content of one file into out (opened for writing, and for reading with a fresh name, empty);
/// false with errno on failure.
typedef bool (*WLIB_FILE_WRITER)(int out, void* context);

/// A WLIB_FILE_WRITER that copies what is left to read on the descriptor *(int*)context.
bool WLIBCFileWriteFromFd(int out, void* context);

/// A WLIB_FILE_WRITER that writes the null-terminated text context.
bool WLIBCFileWriteText(int out, void* context);

/// Puts a whole new file at name in the directory dirfd, or leaves what is there: write(context) fills
/// a temporary file beside it (".<name>.new", made afresh: a leftover of an interrupted run is replaced)
/// of mode mode (where the file system keeps modes), which is flushed, renamed over name, and the directory flushed.
/// Never through a link. 0, or 1 with errno (the temporary file is gone again; name unchanged unless only the
/// directory's flush failed). WLIBCFileReplaceWith with mode alone.
int WLIBCFileReplaceAt(int dirfd, const char* name, mode_t mode, WLIB_FILE_WRITER write, void* context);

/// How WLIBCFileReplaceWith puts a whole file in place.
typedef struct {
  mode_t mode;  /// the new file's mode, exactly, whatever the umask (where the file system keeps modes)
  uid_t uid;    /// the owner it gets before it takes the name; (uid_t)-1 and (gid_t)-1: the caller
  gid_t gid;
  int fresh_name;          /// the temporary at a fresh hidden name (WLIBCFileTempAt) rather than
                           /// ".<name>.new": for a directory others may write, where a fixed name
                           /// could be taken first, or several writers may replace one name at once
  int replace_empty_dir;   /// an empty directory standing at name is removed to make room
  int dir_flush_optional;  /// a directory that cannot be flushed does not fail the replacement
} WLIB_FILE_REPLACE;

/// WLIBCFileReplaceAt's way: mode exactly, the caller's owner, ".<name>.new", every flush required.
inline WLIB_FILE_REPLACE WLIBCFileReplaceHow(mode_t mode) {
  WLIB_FILE_REPLACE how{};
  how.mode = mode;
  how.uid = static_cast<uid_t>(-1);
  how.gid = static_cast<gid_t>(-1);
  return how;
}

/// Where WLIBCFileReplaceWith stopped; errno says why.
typedef enum {
  WLIB_REPLACE_DONE = 0,
  WLIB_REPLACE_CREATE,     /// no temporary could be made beside name; nothing changed
  WLIB_REPLACE_WRITE,      /// writing, owning or flushing the temporary failed; it is gone, name unchanged
  WLIB_REPLACE_RENAME,     /// the rename failed; the temporary is gone, name unchanged
  WLIB_REPLACE_DIR_FLUSH,  /// the directory could not be flushed: before the rename (the temporary
                           /// gone, name unchanged) or after it (the new file in place)
} WLIB_FILE_REPLACE_RESULT;

/// The one replacement of a whole file: write(context) fills a new temporary beside name in dirfd,
/// which gets how's owner and mode and is flushed (its name flushed while it is still empty), renamed
/// over name, and the directory flushed. Never through a link.
WLIB_FILE_REPLACE_RESULT WLIBCFileReplaceWith(int dirfd, const char* name, const WLIB_FILE_REPLACE* how,
                                              WLIB_FILE_WRITER write, void* context);

/// WLIBCFileReplaceWith of the file at path, in the directory path names (WLIB_REPLACE_CREATE when
/// that cannot be opened).
WLIB_FILE_REPLACE_RESULT WLIBCFileReplacePath(const char* path, const WLIB_FILE_REPLACE* how, WLIB_FILE_WRITER write,
                                              void* context);

/// WLIBCFileReplaceAt in two steps, for a change of several files that must all be ready before any
/// of them takes its name: WLIBCFilePrepareAt leaves the flushed temporary ".<name>.new" (0, or 1 with
/// errno and nothing left); WLIBCFileCommitAt renames it over name (0, or 1 with errno). The directory
/// is the caller's to flush, once, after the last commit (WLIBCFileSyncDirAt).
int WLIBCFilePrepareAt(int dirfd, const char* name, mode_t mode, WLIB_FILE_WRITER write, void* context);
int WLIBCFileCommitAt(int dirfd, const char* name);

/// The temporary name ".<name>.new" of name into buf. 0, or -1 when it does not fit.
int WLIBCFilePreparedName(const char* name, char* buf, size_t size);

/// Flushes the directory open as dirfd (any open mode). 0, or 1 with errno.
int WLIBCFileSyncDirAt(int dirfd);

/// Removes the temporary file an interrupted WLIBCFileReplaceAt of name may have left in dirfd.
void WLIBCFileReplaceDiscardAt(int dirfd, const char* name);

/// mv -f from to: a rename; to may be an existing directory, which then gets from under its base name.
/// Across file systems /bin/mv does the job.
int WLIBCFileMove(const char* from, const char* to);

/// mv -f below directory descriptors (to is the name the moved file or tree gets): a rename on one
/// file system; across file systems WLIBCFileCopyWhole and only then the removal of from, which is
/// never followed if it is a link.
int WLIBCFileMoveAt(int from_dirfd, const char* from, int to_dirfd, const char* to);

/// Copies the regular file or directory tree open as in to name below to_dirfd, whole or not at all:
/// the copy is made under a fresh hidden name beside name, every file in it flushed and its size
/// checked against its source, then renamed to name (replacing what is there unless that is a
/// non-empty directory) and the directory flushed. Links in a tree are copied as links; a device,
/// FIFO or socket fails the copy. A failed copy leaves nothing behind. Mode and times are kept; the
/// owner is the caller.
int WLIBCFileCopyWhole(int in, int to_dirfd, const char* name);

/// A new empty file at a fresh hidden name ".<name>.<8 hex digits>" below dirfd, opened for reading and
/// writing (O_EXCL, never through a link, never blocking; readable so that what is written can be followed
/// through the same descriptor): its descriptor, with the name in tmp; -1 with errno.
int WLIBCFileTempAt(int dirfd, const char* name, mode_t mode, char* tmp, size_t size);

/// rm -f path, or rm -rf path when recursive. A symbolic link is removed, never followed. Nothing at
/// path, or a path below a file, is success.
int WLIBCFileRemove(const char* path, int recursive);

/// WLIBCFileRemove of name in the directory dirfd (AT_FDCWD: the working directory). The tree is walked
/// below descriptors opened without following links, so no link anywhere in it leads the removal out.
int WLIBCFileRemoveAt(int dirfd, const char* name, int recursive);

/// Empties the directory open as held_fd, its tree walked as WLIBCFileRemoveAt walks it. 0, or 1 with errno.
int WLIBCFileEmptyHeld(int held_fd);

/// Removes the directory open as held_fd that name in dirfd led to: emptied below held_fd, then name
/// removed only while it still leads to that directory, so a name swapped meanwhile (on a volume that
/// others may write) never costs what now stands there. 0 removed, 2 name leads elsewhere now (the
/// emptied directory stays wherever it went), 1 with errno.
int WLIBCFileRemoveHeldAt(int dirfd, const char* name, int held_fd);

/// mkdir -p path as the program does it: new directories 0777 under the umask, owner left alone.
inline int WLIBCFileMkdirP(const char* path) {
  return PLIMFSMkdirP(path, nullptr, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1), -1) == 0 ? 0 : 1;
}

/// Appends the names in dir (not "." or "..") that are directories and/or regular files (links
/// followed) to *list, in directory order; pattern (fnmatch, null: all) selects names. The list's
/// count afterwards, or -1.
int WLIBCFileEnumDir(const char* dir, const char* pattern, WLIBStrList** list, int flags);
