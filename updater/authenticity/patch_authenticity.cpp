/*
 * Decides whether a patch directory may be used, then guards the time between that decision and
 * the use of its files. The first check yields an outcome that carries the files' identities and
 * the directories seen; the later comparison reads both, so it must be given that same outcome.
 * Two further checks take a manifest from the caller and compare digests with it: one for images
 * prepared on the boot partition, one for a single file about to be used. A null manifest turns
 * those digest comparisons off.
 */
#include "patch_authenticity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "wlib/fs.h"
#include "wlib/log.h"
#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "updater";
}  // namespace

UPDT_AUTHENTICITY UPDTPatchAuthenticate(const char* key_dir, const char* patch_dir) {
  UPDT_AUTHENTICITY auth;
  UPDT_TRUSTED_KEYS keys = UPDTReadTrustedKeys(key_dir);
  // Logged before any decision, so the problems show whichever way the check ends.
  for (const std::string& problem : keys.problems) WLOG_ERR("%s", problem.c_str());
  if (!keys.any_file) {
    // Not a failure: the unit asks for nothing more than it always did.
    WLOG_INFO("no trusted keys in %s: the authenticity of the patch is not checked", key_dir);
    return auth;
  }
  if (keys.refusal.empty()) {
    UPDTPatchCheckSigned(patch_dir, keys.usable, true, &auth);
  } else {
    // Set by hand because the signature check is skipped here: with checked false,
    // UPDTPatchUnchanged would return true at once.
    auth.checked = true;
    auth.refusal = keys.refusal;
  }
  if (!auth.refusal.empty()) {
    WLOG_ERR("the patch is refused as not authentic: %s", auth.refusal.c_str());
    return auth;
  }
  WLOG_INFO("the patch is authentic: signed by a trusted key, %zu files match the manifest", auth.files.size());
  return auth;
}

bool UPDTWorkingDirectoryAuthentic(UPDT_AUTHENTICITY* auth) {
  *auth = UPDTPatchAuthenticate(UPDT_TRUSTED_KEYS_DIR, ".");
  // An empty refusal also covers the unit without trusted keys, where nothing was checked;
  // auth->checked tells the two apart.
  return auth->refusal.empty();
}

bool UPDTPatchUnchanged(const UPDT_AUTHENTICITY& auth, const char* patch_dir) {
  if (!auth.checked) return true;
  wlib::Fd patch_fd(open(patch_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (patch_fd.fd < 0) {
    WLOG_ERR("cannot open %s to look at the checked files: %m", patch_dir);
    return false;
  }
  UPDT_PATCH_ENTRIES now_there;
  std::string error;
  if (!UPDTPatchEntries(patch_dir, true, &now_there, &error)) {
    WLOG_ERR("the patch changed after it was checked: %s", error.c_str());
    return false;
  }
  // Compared apart from the files, since an added empty directory would not show in the list of
  // files.
  if (now_there.directories != auth.directories) {
    WLOG_ERR("the patch changed after it was checked: a directory was added or removed");
    return false;
  }
  for (const std::string& path : now_there.files) {
    auto checked = auth.files.find(path);
    UPDT_FILE_IDENTITY now;
    // The order matters: a path added since the check has no entry, and checked->second may be
    // read only once that is ruled out.
    if (checked == auth.files.end() || !UPDTFileIdentityOf(patch_fd.fd, path.c_str(), &now) ||
        !UPDTSameFile(now, checked->second)) {
      WLOG_ERR("the patch changed after it was checked: %s", UPDTPrintableName(path).c_str());
      return false;
    }
  }
  return true;
}

bool UPDTInstalledImagesAuthentic(const UPDT_BOOT_PATHS& paths, const PLIM_BOOT_IMAGE* table, int count) {
  if (!paths.manifest) return true;
  wlib::Fd mount_fd(open(paths.mount, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (mount_fd.fd < 0) {
    WLOG_ERR("cannot open %s to check the installed images: %m", paths.mount);
    return false;
  }
  // A bad image does not end the loop, so one run logs every image that fails.
  bool all = true;
  for (int i = 0; i < count; ++i) {
    const PLIM_BOOT_IMAGE& row = table[i];
    if (!row.present || PLIMBootImageAction(&row, paths.emmc_boot) != PLIM_BOOT_ACTION_COPY) continue;
    // The manifest lists the image under its patch name, while the digest below is taken from the
    // prepared name.
    auto listed = paths.manifest->digests.find(row.patch_name);
    UPDTDigest digest;
    std::string error;
    // What the commit will put in place: the image's temporary.
    char prepared[256];
    if (WLIBCFilePreparedName(row.patch_name, prepared, sizeof prepared) != 0) {
      WLOG_ERR("installed image %s/%s: name too long", paths.mount, row.patch_name);
      all = false;
    } else if (listed == paths.manifest->digests.end()) {
      WLOG_ERR("installed image %s/%s: not listed in the signed manifest", paths.mount, row.patch_name);
      all = false;
    } else if (!UPDTDigestFile(mount_fd.fd, prepared, &digest, nullptr, &error)) {
      WLOG_ERR("installed image %s/%s: %s", paths.mount, row.patch_name, error.c_str());
      all = false;
    } else if (digest != listed->second) {
      WLOG_ERR("installed image %s/%s: its digest does not match the signed manifest", paths.mount, row.patch_name);
      all = false;
    }
  }
  return all;
}

int UPDTOpenChecked(int dir_fd, const char* name, const UPDT_MANIFEST* manifest, std::string* refusal) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, which the regular-file test
  // below then turns away.
  wlib::Fd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
    *refusal = UPDTPrintableName(name) + ": " + strerror(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *refusal = UPDTPrintableName(name) + ": not a regular file";
    return -1;
  }
  if (manifest) {
    auto listed = manifest->digests.find(name);
    UPDTDigest digest;
    if (listed == manifest->digests.end()) {
      *refusal = UPDTPrintableName(name) + ": not listed in the signed manifest";
      return -1;
    }
    if (!UPDTDigestFd(fd.fd, name, &digest, refusal)) return -1;
    if (digest != listed->second) {
      *refusal = UPDTPrintableName(name) + ": its digest does not match the signed manifest";
      return -1;
    }
    // Taking the digest moved the offset that the caller's descriptor shares; without the rewind a
    // reader would start past the content.
    if (lseek(fd.fd, 0, SEEK_SET) != 0) {
      *refusal = UPDTPrintableName(name) + ": " + strerror(errno);
      return -1;
    }
  }
  // From here the caller owns the descriptor and must close it.
  return fd.Release();
}

std::string UPDTNotAuthenticMessage(const std::string& refusal) {
  return "The update was refused: the patch is not signed by a key this unit trusts, or it was changed after "
         "signing (" +
         UPDTPrintableName(refusal) + ").";
}
