#include "boot_backup_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "wlib/fs.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr int kAsideAttempts = 100;

wlib::Fd OpenVolume(const char* volume) {
  wlib::Fd fd(open(volume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) WLOG_ERR("failed to open the volume %s [%m]", volume);
  return fd;
}

// The folder's name in the volume, never followed; fd -1 (errno) when it is no directory.
wlib::Fd OpenFolderAt(int volume, const char* name) {
  return wlib::Fd(openat(volume, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Renames what stands at the folder's name to a name nobody uses yet.
bool MoveAside(int volume, const char* volume_path, const char* name) {
  for (int i = 0; i < kAsideAttempts; ++i) {
    char aside[256];
    snprintf(aside, sizeof aside, "%s.aside-%ld-%d-%d", name, static_cast<long>(time(nullptr)),
             static_cast<int>(getpid()), i);
    // RENAME_NOREPLACE makes the check for a free name and the rename one step, so nothing already
    // there is overwritten. A taken name gives EEXIST and the next i is tried, "...-812-0" then
    // "...-812-1" for process 812; another error ends the loop.
    if (renameat2(volume, name, volume, aside, RENAME_NOREPLACE) == 0) {
      WLOG_ERR("%s/%s is not the update's own: moved aside to %s", volume_path, name, aside);
      return true;
    }
    if (errno != EEXIST) break;
  }
  WLOG_ERR("failed to move aside %s/%s [%m]", volume_path, name);
  return false;
}

// The folders this process made or first took at a name on a volume, held open. Both of the update's
// folders are root's own and closed to others, so an ordinary user who may rename names at the top can
// still exchange one with the other: from its first use on, the name stands for the folder it led to
// then, wherever that folder is by now.
std::map<std::string, wlib::Fd>& Taken() {
  static std::map<std::string, wlib::Fd> taken;
  return taken;
}

std::string Key(const char* volume, const char* name) { return std::string(volume) + "/" + name; }

// Another descriptor of the folder taken at key, or -1 when none is.
wlib::Fd Held(const std::string& key) {
  auto it = Taken().find(key);
  return wlib::Fd(it == Taken().end() ? -1 : fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0));
}

wlib::Fd Take(const std::string& key, wlib::Fd folder) {
  Taken()[key] = wlib::Fd(fcntl(folder.fd, F_DUPFD_CLOEXEC, 0));
  return folder;
}

// Removes the folder open as folder_fd: emptied below its descriptor, then removed under name while
// that name still leads to it (emptied, it holds nothing wherever it went).
int RemoveEmptied(int vol, const char* volume, const char* name, int folder_fd) {
  Taken().erase(Key(volume, name));
  int removed = WLIBCFileRemoveHeldAt(vol, name, folder_fd);
  if (removed == 1) {
    WLOG_ERR("failed to remove %s/%s [%m]", volume, name);
    return 1;
  }
  if (removed == 2) {
    WLOG_ERR("%s/%s is no longer the folder this update used: the emptied folder stays where it is", volume, name);
  }
  return 0;
}
}  // namespace

wlib::Fd UPDTVolumeFolderHeld(const std::string& path) { return Held(path); }

// Asks the descriptor, not the name, so a later rename cannot change which directory was judged.
// Mode 0755 passes; 0775 fails on the group's write bit.
bool UPDTBackupFolderOurs(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

wlib::Fd UPDTVolumeFolderOpen(const char* volume, const char* name) {
  if (wlib::Fd held = Held(Key(volume, name)); held.fd >= 0) return held;
  wlib::Fd vol = OpenVolume(volume);
  if (vol.fd < 0) return wlib::Fd();
  wlib::Fd folder = OpenFolderAt(vol.fd, name);
  if (folder.fd < 0) {
    if (errno != ENOENT) WLOG_ERR("%s/%s is not a folder of the update's [%m]", volume, name);
    return wlib::Fd();
  }
  if (!UPDTBackupFolderOurs(folder.fd)) {
    WLOG_ERR("%s/%s is not the update's own folder: not used", volume, name);
    return wlib::Fd();
  }
  return Take(Key(volume, name), std::move(folder));
}

wlib::Fd UPDTVolumeFolderMake(const char* volume, const char* name) {
  if (wlib::Fd held = Held(Key(volume, name)); held.fd >= 0) return held;
  wlib::Fd vol = OpenVolume(volume);
  if (vol.fd < 0) return wlib::Fd();
  wlib::Fd folder = OpenFolderAt(vol.fd, name);
  if (folder.fd >= 0 && UPDTBackupFolderOurs(folder.fd)) return Take(Key(volume, name), std::move(folder));
  struct stat st;
  if (fstatat(vol.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !MoveAside(vol.fd, volume, name)) {
    return wlib::Fd();
  }
  if (mkdirat(vol.fd, name, 0700) != 0) {
    WLOG_ERR("failed to make %s/%s [%m]", volume, name);
    return wlib::Fd();
  }
  folder = OpenFolderAt(vol.fd, name);
  // Made a moment ago, yet a name in a shared directory: it is checked like any other.
  if (folder.fd < 0 || !UPDTBackupFolderOurs(folder.fd)) {
    WLOG_ERR("%s/%s changed as it was made", volume, name);
    return wlib::Fd();
  }
  return Take(Key(volume, name), std::move(folder));
}

int UPDTVolumeFolderRemove(const char* volume, const char* name) {
  wlib::Fd vol(open(volume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (vol.fd < 0) return errno == ENOENT ? 0 : 1;
  if (wlib::Fd held = Held(Key(volume, name)); held.fd >= 0) return RemoveEmptied(vol.fd, volume, name, held.fd);
  wlib::Fd folder = OpenFolderAt(vol.fd, name);
  struct stat st;
  if (folder.fd < 0 && fstatat(vol.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (folder.fd < 0 || !UPDTBackupFolderOurs(folder.fd)) {
    WLOG_ERR("%s/%s is not the update's own folder: left as it is", volume, name);
    return 0;
  }
  return WLIBCFileRemoveAt(vol.fd, name, 1);
}

int UPDTVolumeFolderEmpty(int folder_fd, const char* keep) {
  wlib::Dir dir(fdopendir(dup(folder_fd)));
  if (!dir.dir) return 1;
  int result = 0;
  while (struct dirent* entry = readdir(dir.dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || (keep && strcmp(name, keep) == 0)) continue;
    if (WLIBCFileRemoveAt(folder_fd, name, 1) != 0) result = 1;
  }
  return result;
}

int UPDTVolumeFolderRemoveHeld(const char* volume, const char* name, int folder_fd) {
  wlib::Fd vol = OpenVolume(volume);
  return vol.fd < 0 ? 1 : RemoveEmptied(vol.fd, volume, name, folder_fd);
}
