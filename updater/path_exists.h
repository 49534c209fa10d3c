// Whether a path is there, in the two senses the program needs.
#pragma once
#include <sys/stat.h>

/// The name leads to a file of any kind (links followed: a dangling link does not count).
inline bool UPDTExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/// Something is at the name itself: a link counts, dangling or not (what is removed or replaced there).
inline bool UPDTNameTaken(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}
