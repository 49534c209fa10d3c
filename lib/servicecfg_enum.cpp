/*
 * Lists the paths of the service definitions that pass validation and clears the others out of the
 * way. Names in the definition directory without the .cfg suffix are skipped; each other file is
 * either added to the caller's list or moved into the error subdirectory. Listing can therefore
 * change the directory.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib/servicecfg.h"

namespace {
constexpr const char kWlibModule[] = "servicecfg_enum";

constexpr char kSuffix[] = ".cfg";
constexpr size_t kSuffixLen = sizeof kSuffix - 1;
// Longest path accepted, not counting root. If the directory part had 20 characters, a name of 233
// would fit (20 + 1 + 233 = 254) and one of 234 would be skipped.
constexpr size_t kMaxPath = 254;

bool EndsWithCfg(const char* name) {
  size_t len = strlen(name);
  return len >= kSuffixLen && strcmp(name + len - kSuffixLen, kSuffix) == 0;
}

// Moves an invalid definition into the error directory so that later runs do not trip over it.
void MoveAside(const std::string& dir, const char* name, const std::string& path) {
  std::string error_dir = dir + "/error";
  // A failure does not stop the move, because mkdir also fails when the directory is already
  // there.
  if (mkdir(error_dir.c_str(), 0755) != 0) {
    WLOG_ERR("Failed to mkdir [%s] errno=%d/%m", error_dir.c_str(), errno);
  }
  std::string target = error_dir + "/" + name;
  // An earlier file of the same name in the error directory is replaced.
  if (rename(path.c_str(), target.c_str()) != 0) {
    WLOG_ERR("Failed to move file [%s] to [%s] errno=%d/%m", path.c_str(), target.c_str(), errno);
  }
}
}  // namespace

int WLIBCServiceCfgEnumAt(const char* root, WLIBStrList** list) {
  if (!root || !list) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  std::string dir = std::string(root) + WLIB_SERVICE_CFG_DIR;
  WLIBStrListOwner names(1024);
  if (!names.list) return -1;
  int count = WLIBCFileEnumDir(dir.c_str(), nullptr, &names.list, WLIB_ENUM_FILES);
  if (count < 0) return -1;
  for (int i = 0; i < count; ++i) {
    const char* name = WLIBCListGet(names.list, i);
    if (!name || !EndsWithCfg(name)) continue;
    // A cut path would name another file, which might then be listed or moved aside.
    if (dir.size() - strlen(root) + 1 + strlen(name) > kMaxPath) {
      WLOG_ERR("service config name too long [%s]", name);
      continue;
    }
    std::string path = dir + "/" + name;
    if (WLIBCServiceCfgValidate(path.c_str()) == 0) {
      if (WLIBCListAdd(list, path.c_str()) < 0) return -1;
    } else {
      MoveAside(dir, name, path);
    }
  }
  return 0;
}

int WLIBCServiceCfgEnum(WLIBStrList** list) { return WLIBCServiceCfgEnumAt("", list); }
