// rm -f and rm -rf in the process. A symbolic link is removed, never followed. As for rm, a path
// below a file (ENOTDIR) names nothing and counts as absent.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "wlib/fs.h"
#include "wlib/owners.h"

namespace {

bool Absent(int error) { return error == ENOENT || error == ENOTDIR; }

// false when something under path stays; errno then says why (the first failure's).
bool RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Absent(errno);
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 || Absent(errno);
  bool all = true;
  int first_error = 0;
  {
    wlib::Dir dir(opendir(path.c_str()));
    if (!dir.dir) return false;
    while (struct dirent* entry = readdir(dir.dir)) {
      if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
      if (!RemoveTree(path + "/" + entry->d_name) && all) {
        all = false;
        first_error = errno;
      }
    }
  }
  if (rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
  if (!all) errno = first_error;
  return false;
}

}  // namespace

int WLIBCFileRemove(const char* path, int recursive) {
  if (!path || !*path) {
    errno = EINVAL;
    return 1;
  }
  if (recursive) return RemoveTree(path) ? 0 : 1;
  return unlink(path) == 0 || Absent(errno) ? 0 : 1;
}
