// The backup folder "plimb@ckup" on the data volume. An ordinary user may write the volume's top, so
// nothing found at the folder's name is taken on trust: the folder used is a directory of the program's
// own user that nobody else may write, opened once by name without following a link, and everything in
// it is then reached below that descriptor.
#pragma once

#include "wlib/owners.h"

/// The folder of volume when it is the program's own; fd -1 when it is absent or not (logged).
wlib::Fd UPDTBackupFolderOpen(const char* volume);

/// The folder of volume, made afresh (mode 0700) when absent. Whatever else stands at its name (a link,
/// a file, another user's folder or one others may write) is moved aside to a fresh name, logged, and
/// never used. fd -1 when no folder of ours can be had (logged).
wlib::Fd UPDTBackupFolderMake(const char* volume);

/// true when the directory open at fd is one the program may trust: its own user's, and writable by
/// nobody else.
bool UPDTBackupFolderOurs(int fd);

/// Removes the folder and what it holds without following a link anywhere. Something that is not the
/// program's own folder is left (logged). 0 when nothing of ours is left; 1 with errno otherwise.
int UPDTBackupFolderRemove(const char* volume);
