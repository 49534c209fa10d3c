/*
 * Adds to a caller's list the names of a directory's own entries, without descending, that pass an
 * optional glob pattern and a type filter. The pattern goes first because it needs no system call,
 * while the type check stats the entry.
 */
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "file_enum_dir";

// With neither type flag set, both kinds pass. stat follows links, so a link to a directory counts
// as a directory.
bool Wanted(const std::string& path, int flags) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  bool dirs = (flags & (WLIB_ENUM_DIRS | WLIB_ENUM_FILES)) == 0 || (flags & WLIB_ENUM_DIRS);
  bool files = (flags & (WLIB_ENUM_DIRS | WLIB_ENUM_FILES)) == 0 || (flags & WLIB_ENUM_FILES);
  return (dirs && S_ISDIR(st.st_mode)) || (files && S_ISREG(st.st_mode));
}
}  // namespace

int WLIBCFileEnumDir(const char* dir, const char* pattern, WLIBStrList** list, int flags) {
  if (!dir || !list || !*list || flags < 0) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  wlib::Dir owner(opendir(dir));
  if (!owner.dir) {
    return WLIB_FAIL(WLIB_ERR_OPEN, -1);
  }
  while (struct dirent* ent = readdir(owner.dir)) {
    const char* name = ent->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (pattern && fnmatch(pattern, name, 0) != 0) continue;
    if (!Wanted(std::string(dir) + "/" + name, flags)) continue;
    if (WLIBCListAdd(list, name) < 0) return -1;
  }
  // This counts the whole list, including names it held before the call.
  return (*list)->count;
}
