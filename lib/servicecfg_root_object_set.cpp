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

using wlib::Fd;

// Removes the temporary file unless the rename has taken it over.
class TempFile {
 public:
  explicit TempFile(const char* path) : path_(path) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!kept_) unlink(path_);
  }
  void Keep() { kept_ = true; }

 private:
  const char* path_;
  bool kept_ = false;
};

// Writes obj in json-c's pretty layout and makes it durable before the rename publishes it.
bool WriteAll(int fd, json_object* obj) {
  return json_object_to_fd(fd, obj, JSON_C_TO_STRING_PRETTY) == 0 && fsync(fd) == 0;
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
  std::string dir(path, static_cast<size_t>(slash == path ? 1 : slash - path));
  if (PLIMFSMkdirP(dir.c_str(), nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
    WLOG_ERR("PLIMFSMkdirP(%s) failed. " WLIB_ERR_FMT " (%m)", dir.c_str(), WLIB_ERR_ARGS);
    return -1;
  }

  char tmp[4095];
  int n = snprintf(tmp, sizeof tmp, "%s.XXXXXX", path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp) {
    return WLIB_FAIL(WLIB_ERR_OPEN, -1);
  }
  Fd fd(mkstemp(tmp));
  if (fd.fd < 0) {
    return WLIB_FAIL(WLIB_ERR_OPEN, -1);
  }
  TempFile guard(tmp);
  if (!WriteAll(fd.fd, obj) || fd.Close() != 0) {
    return WLIB_FAIL(WLIB_ERR_WRITE, -1);
  }
  if (rename(tmp, path) != 0) {
    return WLIB_FAIL(WLIB_ERR_RENAME, -1);
  }
  guard.Keep();
  if (chmod(path, 0644) != 0) {
    WLOG_ERR("Fail to chmod [%s]. errno=%m", path);
    return -1;
  }
  return 0;
}

int WLIBCServiceCfgRootObjectSet(const char* service, json_object* obj, int kind) {
  return WLIBCServiceCfgRootObjectSetAt("", service, obj, kind);
}
