/*
 * Reads the version data of the installed system and of the patch at most once per object, so that
 * checks sharing the object see the same values. Each method marks its read as done before trying
 * it, so a failure is remembered and not retried. The pointers returned lead into the object and
 * must not outlive it.
 */
#include "version_records.h"

#include <string>

#include "wlib/keyvalue.h"

const UPDT_SYS_INFO* UPDTVersionRecords::Installed(int* result) {
  if (!sys_read_.done) {
    sys_read_.done = true;
    int code = 0;
    // A failure without a code of its own gets a general one, because a result of 0 would count as
    // success.
    if (UPDTGetSysInfo(sys_root_, &sys_, &code) != 0) sys_read_.result = code ? code : UPDT_RC_SYS_VERSION;
  }
  *result = sys_read_.result;
  return sys_read_.result == 0 ? &sys_ : nullptr;
}

const UPDT_PATCH_INFO* UPDTVersionRecords::Patch(int* result) {
  if (!patch_read_.done) {
    patch_read_.done = true;
    int code = 0;
    if (UPDTGetPatchInfo(patch_dir_, &patch_, &code) != 0) patch_read_.result = code ? code : UPDT_RC_PATCH_VERSION;
  }
  *result = patch_read_.result;
  return patch_read_.result == 0 ? &patch_ : nullptr;
}

const char* UPDTVersionRecords::PatchUnique(bool* usable) {
  if (!unique_read_.done) {
    unique_read_.done = true;
    std::string path = std::string(patch_dir_) + "/" + UPDT_PATCH_VERSION_FILE;
    unique_usable_ = UPDTPatchVersionFileUsable(path.c_str());
    // An unusable file is not searched for the key. If usable is true and the result null, the
    // file was accepted but gave no value for unique.
    if (!unique_usable_ || WLIBCFileGetKeyValue(path.c_str(), "unique", unique_, sizeof unique_, 0) <= 0) {
      unique_read_.result = -1;
    }
  }
  *usable = unique_usable_;
  return unique_read_.result == 0 ? unique_ : nullptr;
}

const char* UPDTVersionRecords::InstalledBuild() {
  if (!build_read_.done) {
    build_read_.done = true;
    if (UPDTInstalledVersionField(sys_root_, "buildnumber", build_, sizeof build_) <= 0) build_read_.result = -1;
  }
  return build_read_.result == 0 ? build_ : nullptr;
}
