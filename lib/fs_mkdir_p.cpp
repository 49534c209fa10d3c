/*
 * Creates a directory path one component at a time, from the left. The walk cuts a private copy of
 * the path at each slash and hands the prefix to MakeOne, which accepts an existing directory or
 * makes a new one. The first failure ends the walk, and directories made before it stay. Umask and
 * owner are settled once, before the first mkdir.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "fs_mkdir_p";

// An exact mode must not be narrowed by the umask; the old mask comes back on every return.
struct UmaskScope {
  bool active;
  mode_t saved = 0;
  explicit UmaskScope(bool set) : active(set) {
    if (active) saved = umask(0);
  }
  ~UmaskScope() {
    if (active) umask(saved);
  }
};

struct Owner {
  bool change;
  uid_t uid;
  gid_t gid;
};

Owner ResolveOwner(uid_t uid, gid_t gid) {
  const uid_t no_uid = static_cast<uid_t>(-1);
  const gid_t no_gid = static_cast<gid_t>(-1);
  if (uid == no_uid && gid == no_gid) return {false, uid, gid};
  // Once either id is given, the other is filled with the effective id: uid 5 with gid -1 gives
  // {true, 5, getegid()}.
  return {true, uid == no_uid ? geteuid() : uid, gid == no_gid ? getegid() : gid};
}

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one directory; the error record and errno are set on failure.
bool MakeOne(const char* prefix, bool last, int replace, mode_t mode, const Owner& owner) {
  struct stat st;
  if (stat(prefix, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    if (!replace) {
      // Without replace, a file at /a yields EEXIST for the path /a, but ENOTDIR for /a/b, where
      // it blocks a parent.
      errno = last ? EEXIST : ENOTDIR;
      return WLIB_FAIL(last ? WLIB_ERR_NOT_DIR_PATH : WLIB_ERR_NOT_DIR_COMPONENT, false);
    }
    if (unlink(prefix) != 0) {
      return WLIB_FAIL(WLIB_ERR_MKDIR, false);
    }
  }
  if (mkdir(prefix, mode) != 0) {
    // IsDirectory calls stat, which may overwrite errno, so mkdir's value is kept for the caller.
    int err = errno;
    if (err == EEXIST && IsDirectory(prefix)) return true;  // made meanwhile by someone else
    errno = err;
    return WLIB_FAIL(WLIB_ERR_MKDIR, false);
  }
  if (owner.change) {
    int err = errno;
    if (lchown(prefix, owner.uid, owner.gid) != 0) errno = err;  // best effort
  }
  return true;
}
}  // namespace

int PLIMFSMkdirP(const char* path, const char** end, int replace, uid_t uid, gid_t gid, int mode) {
  if (!path || !*path) {
    WLOG_ERR("Invaild Argument (%s)=[%d]\n", !path ? "((void *)0) != szPath" : "0 != *szPath", 0);
    WLIB_ERROR(WLIB_ERR_BAD_PARAM);
    errno = EINVAL;
    return -1;
  }
  char* copy = strdup(path);
  if (!copy) {
    return WLIB_FAIL(WLIB_ERR_NOMEM, -1);
  }
  UmaskScope mask(mode != -1);
  mode_t dir_mode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
  Owner owner = ResolveOwner(uid, gid);

  size_t len = strlen(copy);
  size_t pos = 0;
  size_t handled = 0;
  int ret = 0;
  while (pos < len) {
    // A leading "/" belongs to the first prefix; repeated slashes are skipped.
    while (pos < len && copy[pos] == '/') ++pos;
    if (pos >= len) break;  // a trailing "/" ends the walk
    size_t stop = pos;
    while (stop < len && copy[stop] != '/') ++stop;
    char saved = copy[stop];
    copy[stop] = '\0';
    // Looking past the slashes makes b the last component in a/b/ too: stop is 3 and next reaches
    // 4, the length.
    size_t next = stop;
    while (next < len && copy[next] == '/') ++next;
    bool last = next >= len;
    bool ok = MakeOne(copy, last, replace, dir_mode, owner);
    copy[stop] = saved;
    handled = stop;
    if (!ok) {
      ret = -1;
      break;
    }
    pos = stop;
  }
  // handled is an offset, so it fits the caller's path as well as the copy; after /a//b succeeds
  // it is 5.
  if (end) *end = path + handled;
  int err = errno;
  free(copy);
  errno = err;
  return ret;
}
