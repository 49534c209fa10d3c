// Whether a path is there, in the two senses the program needs.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

/// The name leads to a file of any kind (links followed: a dangling link does not count). A relative
/// path is taken below the directory open as dir_fd (the working directory by default).
inline bool UPDTExists(const char* path, int dir_fd = AT_FDCWD) {
  struct stat st;
  return fstatat(dir_fd, path, &st, 0) == 0;
}

/// Something is at the name itself: a link counts, dangling or not (what is removed or replaced there).
inline bool UPDTNameTaken(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}
