// The recover patch's commit and discard: the copy prepared beside .plim/patch takes its place when
// the update commits, and goes when it rolls back. The old copy stays whole until the new one is in
// place: the two folders are exchanged in one rename, then the old one is removed, so a cut leaves
// either copy at .plim/patch and the other at the prepared name, which the next backup removes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "recover_patch.h"
#include "system_partition.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "updater";

// .plim below root, never through a link; *absent when nothing is there (or a file at its name), so
// no recover patch either.
wlib::Fd OpenPlim(const char* root, char* plim, size_t size, bool* absent) {
  snprintf(plim, size, "%s%s", root ? root : "", UPDT_RECOVER_PLIM_SUBDIR);
  wlib::Fd fd(open(plim, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  *absent = fd.fd < 0 && (errno == ENOENT || errno == ENOTDIR);
  if (fd.fd < 0 && !*absent) WLOG_ERR("failed to open %s [%m]", plim);
  return fd;
}

bool Present(int dirfd, const char* name) {
  struct stat st;
  return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool PreparedFolder(int dirfd) {
  struct stat st;
  return fstatat(dirfd, UPDT_RECOVER_PREPARED_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

int Remove(int dirfd, const char* plim, const char* name) {
  if (WLIBCFileRemoveAt(dirfd, name, 1) != 0) {
    WLOG_ERR("fail to remove %s/%s [%m]", plim, name);
    return -1;
  }
  if (WLIBCFileSyncDirAt(dirfd) != 0) WLOG_ERR("failed to flush %s [%m]", plim);
  return 0;
}

// The prepared folder at .plim/patch: exchanged with the folder there, or renamed when there is none.
bool Exchange(int dirfd) {
  if (renameat2(dirfd, UPDT_RECOVER_PREPARED_NAME, dirfd, UPDT_RECOVER_PATCH_NAME, RENAME_EXCHANGE) == 0) return true;
  return errno == ENOENT &&
         renameat2(dirfd, UPDT_RECOVER_PREPARED_NAME, dirfd, UPDT_RECOVER_PATCH_NAME, RENAME_NOREPLACE) == 0;
}
}  // namespace

int UPDTRecoverPatchCommitAt(const char* root) {
  char plim[UPDT_RECOVER_DIR_SIZE];
  bool absent = false;
  wlib::Fd dir = OpenPlim(root, plim, sizeof plim, &absent);
  if (dir.fd < 0) return absent ? 0 : -1;
  if (!PreparedFolder(dir.fd)) {
    // The backup could not even begin its copy: the old one is no copy of what the unit now boots.
    if (!Present(dir.fd, UPDT_RECOVER_PATCH_NAME)) return 0;
    WLOG_ERR("removing %s/%s: no recover patch of this update was prepared", plim, UPDT_RECOVER_PATCH_NAME);
    return Remove(dir.fd, plim, UPDT_RECOVER_PATCH_NAME);
  }
  if (!Exchange(dir.fd)) {
    WLOG_ERR("fail to put %s/%s in place of %s/%s [%m]", plim, UPDT_RECOVER_PREPARED_NAME, plim,
             UPDT_RECOVER_PATCH_NAME);
    return -1;
  }
  if (WLIBCFileSyncDirAt(dir.fd) != 0) WLOG_ERR("failed to flush %s [%m]", plim);
  WLOG_ERR("the recover patch of this update is in place at %s/%s", plim, UPDT_RECOVER_PATCH_NAME);
  // Now the old copy, if there was one.
  if (!Present(dir.fd, UPDT_RECOVER_PREPARED_NAME)) return 0;
  return Remove(dir.fd, plim, UPDT_RECOVER_PREPARED_NAME);
}

int UPDTRecoverPatchDiscardAt(const char* root) {
  char plim[UPDT_RECOVER_DIR_SIZE];
  bool absent = false;
  wlib::Fd dir = OpenPlim(root, plim, sizeof plim, &absent);
  if (dir.fd < 0) return absent ? 0 : -1;
  if (!Present(dir.fd, UPDT_RECOVER_PREPARED_NAME)) return 0;
  if (Remove(dir.fd, plim, UPDT_RECOVER_PREPARED_NAME) != 0) return -1;
  WLOG_ERR("removed %s/%s: the update did not finish", plim, UPDT_RECOVER_PREPARED_NAME);
  return 0;
}

int UPDTRecoverPatchCommit(int network_install) {
  UPDTRootPartition root(network_install, true);
  if (root.Mount() != 0) return -1;
  return UPDTRecoverPatchCommitAt(UPDT_ROOT_MOUNT_POINT);
}

int UPDTRecoverPatchDiscard(int network_install) {
  UPDTRootPartition root(network_install, true);
  if (root.Mount() != 0) return -1;
  return UPDTRecoverPatchDiscardAt(UPDT_ROOT_MOUNT_POINT);
}
