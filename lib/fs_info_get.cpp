/*
 * Reports device, type, space, inodes and read-only state for mounted file systems chosen by mount
 * point. FSInfoGetAllFrom scans a mount table and fills a result array parallel to the request
 * list: slot i belongs to item i and stays null when its mount is absent or unusable. The
 * single-mount calls wrap this with a one-item list and take the record out of the array. The
 * caller frees the records with WLIBCFSInfoFree and the array with free.
 */
#include <mntent.h>
#include <sys/vfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib_internal.h"

namespace {
constexpr const char kWlibModule[] = "fs_info_get";

constexpr size_t kEntryBufferSize = 4096;

using wlib::MountTable;

// Owns the result array until it is handed to the caller.
struct InfoArray {
  FS_INFO** slots = nullptr;
  int count = 0;
  // An early return during the scan frees the records gathered so far; empty slots are null, which
  // free accepts.
  ~InfoArray() {
    if (!slots) return;
    for (int i = 0; i < count; ++i) WLIBCFSInfoFree(slots[i]);
    free(slots);
  }
  FS_INFO** Release() {
    FS_INFO** out = slots;
    // With slots cleared, the destructor leaves the array to the caller.
    slots = nullptr;
    return out;
  }
};

struct MagicKind {
  unsigned long magic;
  int kind;
};
constexpr MagicKind kMagicKinds[] = {
    {0x4D44, WLIB_FS_TYPE_FAT},       {0xEF53, WLIB_FS_TYPE_EXT3},     {0x01021994, WLIB_FS_TYPE_EXT3},
    {0x9123683E, WLIB_FS_TYPE_BTRFS}, {0x2FC12FC1, WLIB_FS_TYPE_ZFS},  {0x5346544E, WLIB_FS_TYPE_NTFS},
    {0x65735546, WLIB_FS_TYPE_NTFS},  {0xFF534D42, WLIB_FS_TYPE_CIFS}, {0x482B, WLIB_FS_TYPE_HFSPLUS},
    {0x9660, WLIB_FS_TYPE_ISO9660},   {0x15013346, WLIB_FS_TYPE_UDF},  {0x24051905, WLIB_FS_TYPE_UBIFS},
    {0x61756673, WLIB_FS_TYPE_AUFS},  {0x6969, WLIB_FS_TYPE_NFS},      {0x2011BAB0, WLIB_FS_TYPE_EXFAT},
};

// -1 when the type name does not settle the kind.
int KindFromName(const char* type) {
  // These two must be settled by name: ext4 shares its magic number with ext3, and GlusterFS
  // mounts carry the general FUSE one, so the table would report them as EXT3 and NTFS.
  if (strcmp(type, "ext4") == 0) return WLIB_FS_TYPE_EXT4;
  if (strcmp(type, "fuse.glusterfs") == 0) return WLIB_FS_TYPE_GLUSTERFS;
  return -1;
}

// -1 for a file system this library does not know.
int KindFromMagic(unsigned long magic) {
  // Where f_type is a signed 32-bit value, 0x9123683E would widen to 0xFFFFFFFF9123683E; the mask
  // brings it back to the table's form.
  for (const MagicKind& m : kMagicKinds)
    if (m.magic == (magic & 0xFFFFFFFFUL)) return m.kind;
  return -1;
}

// Read-only is recognised at the head of the options, so "rw,errors=remount-ro" counts as
// writable. The word "corrupt" anywhere forces the read-only state.
int StateFromOptions(const char* options) {
  if (strncmp(options, "ro", 2) == 0 || strstr(options, "corrupt")) return WLIB_FS_STATE_RO;
  return WLIB_FS_STATE_RW;
}

// The match is exact, so "/mnt/" does not find "/mnt". A directory listed twice gets its record in
// the first slot only.
int FindItem(const WLIBStrList* list, const char* dir) {
  for (int i = 0; i < list->count; ++i)
    if (list->items[i] && strcmp(list->items[i], dir) == 0) return i;
  return -1;
}

// Fills slot from the mount entry; false when the memory runs out. An unusable file system leaves the
// slot empty.
bool FillSlot(FS_INFO** slot, const char* item, const struct mntent& ent) {
  WLIBCFSInfoFree(*slot);  // a later mount over the same directory replaces the earlier one
  *slot = static_cast<FS_INFO*>(calloc(1, sizeof(FS_INFO)));
  if (!*slot) {
    WLOG_ERR("Failed to calloc for %s", item);
    return WLIB_FAIL(WLIB_ERR_NOMEM, false);
  }
  FS_INFO* info = *slot;
  snprintf(info->mount_point, sizeof info->mount_point, "%s", item);
  snprintf(info->device, sizeof info->device, "%s", ent.mnt_fsname);
  info->state = StateFromOptions(ent.mnt_opts);
  int kind = KindFromName(ent.mnt_type);

  struct statfs st;
  if (statfs(item, &st) != 0) {
    WLOG_ERR("Failed to statfs %s", item);
    // The slot must be cleared along with the record, or the array's owner would free it again.
    // Returning true lets the scan go on, so one unusable mount does not fail the request.
    WLIBCFSInfoFree(info);
    *slot = nullptr;
    return true;
  }
  // Widened first so that the byte totals are computed in 64 bits.
  uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
  info->available = bsize * st.f_bavail;
  info->total = bsize * st.f_blocks;
  info->free_inodes = st.f_ffree;
  info->total_inodes = st.f_files;
  if (kind < 0) kind = KindFromMagic(static_cast<unsigned long>(st.f_type));
  if (kind < 0) {
    WLIBCFSInfoFree(info);
    *slot = nullptr;
    return true;
  }
  info->type = kind;
  return true;
}
}  // namespace

void WLIBCFSInfoFree(FS_INFO* info) { free(info); }

int FSInfoGetAllFrom(const char* mounts_path, const WLIBStrList* list, FS_INFO*** out) {
  if (!mounts_path || !list || !out) {
    WLOG_ERR("null input found in FSInfoGetAll()");
    if (out) *out = nullptr;
    return -1;
  }
  *out = nullptr;
  MountTable table{setmntent(mounts_path, "re")};
  if (!table.fp) {
    WLOG_ERR("Failed to open %s, errno=%m", mounts_path);
    return -1;
  }
  InfoArray array;
  // An empty list still gets one slot below: calloc of zero elements may return null, which would
  // look like running out of memory.
  array.count = list->count;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers to records.
  array.slots = static_cast<FS_INFO**>(calloc(list->count > 0 ? list->count : 1, sizeof(FS_INFO*)));
  if (!array.slots) {
    WLOG_ERR("Failed to calloc for FS_INFO pointer array");
    return WLIB_FAIL(WLIB_ERR_NOMEM, -1);
  }

  struct mntent ent;
  // The strings in ent point into this buffer and last until the next entry is read, so FillSlot
  // copies what it keeps.
  char buf[kEntryBufferSize];
  while (getmntent_r(table.fp, &ent, buf, sizeof buf)) {
    if (strcmp(ent.mnt_type, "aufs") == 0) continue;
    int i = FindItem(list, ent.mnt_dir);
    if (i < 0) continue;
    if (!FillSlot(&array.slots[i], list->items[i], ent)) return -1;
  }

  // Counted at the end so that a directory mounted over several times counts once.
  int filled = 0;
  for (int i = 0; i < array.count; ++i)
    if (array.slots[i]) ++filled;
  *out = array.Release();
  return filled;
}

int FSInfoGetAll(const WLIBStrList* list, FS_INFO*** out) { return FSInfoGetAllFrom(WLIB_MOUNTS_PATH, list, out); }

int WLIBCFSInfoGetFrom(const char* mounts_path, const char* mount_point, FS_INFO** out) {
  if (!mount_point || !out) {
    WLOG_ERR("bad parameter");
    return -1;
  }
  *out = nullptr;
  WLIBStrList* list = WLIBCListAlloc(1024);
  if (!list) return -1;
  if (WLIBCListAdd(&list, mount_point) < 0) {
    WLIBCListFree(list);
    return -1;
  }
  FS_INFO** array = nullptr;
  int ret = FSInfoGetAllFrom(mounts_path, list, &array);
  WLIBCListFree(list);
  if (!array) {
    WLOG_ERR("FSInfoGetAll(): rgpFSInfo is NULL");
    return ret;
  }
  *out = array[0];
  // Just the pointer array goes; the record now belongs to the caller. A mount point that was not
  // found gives 0 and a null record, a found one gives 1.
  free(array);
  return ret;
}

int WLIBCFSInfoGet(const char* mount_point, FS_INFO** out) {
  return WLIBCFSInfoGetFrom(WLIB_MOUNTS_PATH, mount_point, out);
}
