// The update's own folders on the data volume: the backup folder "plimb@ckup" and the staging folder.
// An ordinary user may write the volume's top, so nothing found at a folder's name is taken on trust:
// the folder used is a directory of the program's own user that nobody else may write, opened once by
// name without following a link, and everything in it is then reached below that descriptor. Once the
// process has made or used a folder at a name, it holds that folder open and the name stands for it,
// wherever it is by now: an ordinary user who exchanges the two folders of the update gets neither used
// in place of the other.
#pragma once

#include <string>

#include "wlib/owners.h"

/// The backup folder of the boot images at the top of the run's volume.
#define UPDT_BOOT_BACKUP_DIR "plimb@ckup"

/// The folder the process made or used at name on volume before, or else the folder name there when it
/// is the program's own; fd -1 when it is absent or not (logged).
wlib::Fd UPDTVolumeFolderOpen(const char* volume, const char* name);

/// The folder name at the top of volume, made afresh (mode 0700) when absent. Whatever else stands at
/// its name (a link, a file, another user's folder or one others may write) is moved aside to a fresh
/// name, logged, and never used. fd -1 when no folder of ours can be had (logged).
wlib::Fd UPDTVolumeFolderMake(const char* volume, const char* name);

/// The folder the process made or used at path ("<volume>/<name>"), wherever it is now; fd -1 when none.
wlib::Fd UPDTVolumeFolderHeld(const std::string& path);

/// true when the directory open at fd is one the program may trust: its own user's, and writable by
/// nobody else.
bool UPDTBackupFolderOurs(int fd);

/// Removes the folder name and what it holds without following a link anywhere (the one the process
/// made or used there, emptied wherever it is, and removed under name while name still leads to it).
/// Something that is not the program's own folder is left (logged). 0 when nothing of ours is left; 1
/// with errno otherwise.
int UPDTVolumeFolderRemove(const char* volume, const char* name);

/// Removes everything in the folder open as folder_fd but keep (null: everything), below descriptors,
/// never following a link. 0, or 1 with errno.
int UPDTVolumeFolderEmpty(int folder_fd, const char* keep);

/// Removes the folder open as folder_fd, taken at name on volume: emptied below its descriptor, then
/// removed under name if name still leads to it. 0, or 1 with errno (logged).
int UPDTVolumeFolderRemoveHeld(const char* volume, const char* name, int folder_fd);

/// The backup folder's path, "<volume>/plimb@ckup" (the run builds it once, in its context).
inline std::string UPDTBackupFolderPath(const char* volume) { return std::string(volume) + "/" + UPDT_BOOT_BACKUP_DIR; }

/// The same for the backup folder "plimb@ckup".
inline wlib::Fd UPDTBackupFolderOpen(const char* volume) { return UPDTVolumeFolderOpen(volume, UPDT_BOOT_BACKUP_DIR); }
inline wlib::Fd UPDTBackupFolderMake(const char* volume) { return UPDTVolumeFolderMake(volume, UPDT_BOOT_BACKUP_DIR); }
inline int UPDTBackupFolderRemove(const char* volume) { return UPDTVolumeFolderRemove(volume, UPDT_BOOT_BACKUP_DIR); }
