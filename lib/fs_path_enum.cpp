/*
 * Lists mounted directories by reading a mount table in order and appending the entries that pass
 * Matches to the caller's list. The list must exist already, since a null *list is refused.
 */
#include <mntent.h>

#include <cstdio>
#include <cstring>

#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib_internal.h"

namespace {
constexpr const char kWlibModule[] = "fs_path_enum";

constexpr size_t kEntryBufferSize = 4096;

using wlib::MountTable;

bool Matches(const WLIB_FS_FILTER* filter, const struct mntent& ent) {
  if (!filter) return true;
  // A plain text prefix, not a whole path component: /volume1 also admits /volume10.
  if (filter->prefix && strncmp(ent.mnt_dir, filter->prefix, strlen(filter->prefix)) != 0) return false;
  if (filter->flags == 0) return true;
  // Just the first two characters of the options count; with flags set, an entry starting with
  // neither ro nor rw is left out.
  bool ro = strncmp(ent.mnt_opts, "ro", 2) == 0;
  bool rw = strncmp(ent.mnt_opts, "rw", 2) == 0;
  return ((filter->flags & WLIB_FS_FILTER_RO) && ro) || ((filter->flags & WLIB_FS_FILTER_RW) && rw);
}
}  // namespace

int WLIBCFSPathEnumFrom(const char* mounts_path, const WLIB_FS_FILTER* filter, WLIBStrList** list) {
  if (!mounts_path || !list || !*list) {
    WLOG_DEBUG("bad parameter");
    return -1;
  }
  MountTable table{setmntent(mounts_path, "re")};
  if (!table.fp) {
    WLOG_DEBUG("Failed to open %s, errno=%m", mounts_path);
    return -1;
  }
  struct mntent ent;
  char buf[kEntryBufferSize];
  while (getmntent_r(table.fp, &ent, buf, sizeof buf)) {
    if (strcmp(ent.mnt_type, "aufs") == 0 || !Matches(filter, ent)) continue;
    if (WLIBCListAdd(list, ent.mnt_dir) < 0) return -1;
  }
  return 0;
}

int WLIBCFSPathEnum(const WLIB_FS_FILTER* filter, WLIBStrList** list) {
  return WLIBCFSPathEnumFrom(WLIB_MOUNTS_PATH, filter, list);
}
