/*
 * Writes a JSON object as one of a service's files, making the directory first where needed. The
 * path comes from the same function the loader uses. WriteObject is handed to the file replacement
 * as the callback that fills the new file, and the outcome is turned into a library error. The
 * object stays the caller's.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib/servicecfg.h"
#include "wlib_internal.h"

namespace {
constexpr const char kWlibModule[] = "servicecfg_root_object_set";

// Writes obj in json-c's pretty layout.
bool WriteObject(int fd, void* obj) {
  return json_object_to_fd(fd, static_cast<json_object*>(obj), JSON_C_TO_STRING_PRETTY) == 0;
}
}  // namespace

int WLIBCServiceCfgRootObjectSetAt(const char* root, const char* service, json_object* obj, int kind) {
  if (!service || !obj) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  char path[4095];
  if (WLIBCServiceCfgConfigPathGetAt(root, kind, service, path, sizeof path) != 0) return -1;

  const char* slash = strrchr(path, '/');
  if (!slash) {
    WLOG_ERR("faild to get dir path [%s]", path);
    return -1;
  }
  // Cuts the path before its last slash, so "/a/b.cfg" gives "/a". A slash in first place is kept,
  // or the directory would be an empty name.
  std::string dir(path, static_cast<size_t>(slash == path ? 1 : slash - path));
  if (PLIMFSMkdirP(dir.c_str(), nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
    WLOG_ERR("PLIMFSMkdirP(%s) failed. " WLIB_ERR_FMT " (%m)", dir.c_str(), WLIB_ERR_ARGS);
    return -1;
  }

  // Readable by every service, whatever the umask; the temporary goes again on any failure.
  WLIB_FILE_REPLACE how = WLIBCFileReplaceHow(0644);
  how.fresh_name = 1;
  how.dir_flush_optional = 1;
  switch (WLIBCFileReplacePath(path, &how, WriteObject, obj)) {
    case WLIB_REPLACE_DONE:
    // A directory flush that fails counts as success, in keeping with dir_flush_optional above.
    case WLIB_REPLACE_DIR_FLUSH: break;
    case WLIB_REPLACE_CREATE: return WLIB_FAIL(WLIB_ERR_OPEN, -1);
    case WLIB_REPLACE_WRITE: return WLIB_FAIL(WLIB_ERR_WRITE, -1);
    case WLIB_REPLACE_RENAME: return WLIB_FAIL(WLIB_ERR_RENAME, -1);
  }
  return 0;
}

int WLIBCServiceCfgRootObjectSet(const char* service, json_object* obj, int kind) {
  return WLIBCServiceCfgRootObjectSetAt("", service, obj, kind);
}
