// The recover-patch backup onto the disks' system partition and the recover-patch check (-a).
// Patch file names are outside text: they are copied in the process and never reach a shell.
#include "recover_patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "patch_file_list.h"
#include "patch_manifest.h"
#include "system_partition.h"
#include "wlib/boot.h"
#include "wlib/checksum.h"
#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr int kMaxPatchFiles = 32;

struct PatchFiles {
  char names[kMaxPatchFiles][WLIB_PATCH_FILE_NAME_SIZE] = {};
  int count = 0;
  const char* dir = ".";  // where the names are

  std::string Path(const char* name) const { return std::string(dir) + "/" + name; }
};

bool ListPatchFiles(const char* dir, PatchFiles* files) {
  files->dir = dir;
  if (WLIBSystemPatchFileGet(dir, files->names, sizeof files->names, &files->count) != 0) {
    WLOG_ERR("fail to get system patch file names");
    return false;
  }
  return true;
}

// Only logs: a short partition still gets as much of the copy as fits.
bool NoteSpace(const char* root, const PatchFiles& files) {
  struct statfs fs;
  if (statfs(root, &fs) != 0) {
    WLOG_ERR("failed to statfs %s", root);
    WLOG_ERR("not enough space for backup plim image.");
    return false;
  }
  int64_t left = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
  for (int i = 0; i < files.count; ++i) {
    struct stat st;
    if (stat(files.Path(files.names[i]).c_str(), &st) != 0) {
      WLOG_ERR("can't stat file %s", files.names[i]);
      break;
    }
    left -= static_cast<int64_t>(st.st_blocks) * 512;
  }
  if (left < 0) WLOG_ERR("not enough space.");
  return true;
}

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Made afresh: what a cut run left at the name goes first (its unfinished copy, or the old recover
// patch it had exchanged out).
bool RecreateDirectory(const char* dir) {
  if (IsDirectory(dir)) WLOG_ERR("removing %s: left by an update that did not finish", dir);
  int status = WLIBCFileRemove(dir, 1);
  if (status != 0) WLOG_ERR("fail to clear plim boot folder (%s). WEXITSTATUS()=%d", dir, status);
  status = WLIBCFileMkdirP(dir);
  if (status != 0 && !IsDirectory(dir)) {
    WLOG_ERR("fail to create plim boot folder (%s). WEXITSTATUS()=%d", dir, status);
    WLOG_ERR("fail to make plim boot folder (%s).", dir);
    return false;
  }
  return true;
}

// The signed manifest covers checksum.plim, so the record cannot list the manifest or its signature;
// the signature vouches for both.
bool SignatureFile(const char* name) {
  return strcmp(name, UPDT_MANIFEST_NAME) == 0 || strcmp(name, UPDT_SIGNATURE_NAME) == 0;
}

// The file's lines of the patch's record go to the end of the scratch file. The first append
// creates it exclusively, so a name planted in /tmp meanwhile is never written through.
int AppendChecksumLines(const PatchFiles& files, const char* name, const char* scratch, bool first) {
  return WLIBCChecksumRecordSelect(files.Path(WLIB_CHECKSUM_RECORD).c_str(), name, scratch, first ? 1 : 0);
}

// *appended: whether any record line went to the scratch file.
bool CopyPatchFiles(const PatchFiles& files, const char* dir, const char* scratch, bool* appended) {
  for (int i = 0; i < files.count; ++i) {
    const char* name = files.names[i];
    if (WLIBCFileCopy(files.Path(name).c_str(), dir, 0) != 0) {
      WLOG_ERR("fail to backup image files. file(%s), to path(%s)", name, dir);
      return false;
    }
    if (SignatureFile(name)) continue;
    int status = AppendChecksumLines(files, name, scratch, !*appended);
    if (status != 0) {
      WLOG_ERR("failed to get checksum, file(%s), Error[%d]", name, status);
      return false;
    }
    *appended = true;
  }
  return true;
}

// With no line appended nothing of ours is at the scratch name, and whatever another user may have put
// there since must not become the recover patch's record.
bool InstallChecksumRecord(const char* dir, const char* scratch, bool appended) {
  char record[UPDT_RECOVER_DIR_SIZE + sizeof WLIB_CHECKSUM_RECORD + 1];
  snprintf(record, sizeof record, "%s/%s", dir, WLIB_CHECKSUM_RECORD);
  if (!appended || WLIBCFileCopy(scratch, record, 1) != 0) {
    WLOG_ERR("failed to update recover patch checksum");
    return false;
  }
  return true;
}

// The copy's files and names reach the disk before the commit may put it in place.
bool Flush(const char* dir) {
  wlib::Fd fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0 || syncfs(fd.fd) != 0 || WLIBCFileSyncDirAt(fd.fd) != 0) {
    WLOG_ERR("failed to flush %s [%m]", dir);
    return false;
  }
  return true;
}

// The copy is made beside the recover patch, which stays as it is until the update commits.
int BackupListed(const PatchFiles& files, const char* root, const char* scratch) {
  char dir[UPDT_RECOVER_DIR_SIZE];
  snprintf(dir, sizeof dir, "%s%s", root, UPDT_RECOVER_PATCH_SUBDIR);
  char prepared[UPDT_RECOVER_DIR_SIZE];
  snprintf(prepared, sizeof prepared, "%s%s/%s", root, UPDT_RECOVER_PLIM_SUBDIR, UPDT_RECOVER_PREPARED_NAME);
  if (!NoteSpace(root, files) || !RecreateDirectory(prepared)) return -1;
  // Whatever stays at the name makes the first, exclusive append fail.
  unlink(scratch);
  bool appended = false;
  bool whole =
      CopyPatchFiles(files, prepared, scratch, &appended) && InstallChecksumRecord(prepared, scratch, appended);
  // Flushed whole or not: the commit puts in place whatever the copy got to.
  if (Flush(prepared) && whole) {
    WLOG_ERR("successfully backup image for System Migration in path (%s).", dir);
    return 0;
  }
  WLOG_ERR("fail to back up image to %s", dir);
  return -1;
}
}  // namespace

int UPDTRecoverPatchBackupTo(const char* patch_dir, const char* root, const char* scratch) {
  if (!patch_dir || !root || !scratch) return -1;
  PatchFiles files;
  if (!ListPatchFiles(patch_dir, &files)) return -1;
  return BackupListed(files, root, scratch);
}

int UPDTRecoverPatchBackup(const char* patch_dir, int network_install) {
  UPDTRootPartition root(network_install, true);
  PatchFiles files;
  if (!patch_dir || !ListPatchFiles(patch_dir, &files)) return -1;
  if (root.Mount() != 0) return -1;
  return BackupListed(files, UPDT_ROOT_MOUNT_POINT, UPDT_RECOVER_SCRATCH);
}

int UPDTRecoverPatchCheck(const char* root) {
  char dir[UPDT_RECOVER_DIR_SIZE];
  snprintf(dir, sizeof dir, "%s%s", root ? root : "", UPDT_RECOVER_PATCH_SUBDIR);
  if (PLIMBootVerifyPatch(dir) == 0) return 0;
  WLOG_ERR("fail to verify recover patch at %s", dir);
  return -1;
}
