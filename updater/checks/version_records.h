// The two version records an update compares: the installed system's (/etc.defaults/VERSION with
// pliminfo.conf) and the patch's VERSION. Each is read at most once, when a step first needs it; a
// record that could not be read stays so for the rest of the run.
#pragma once

#include "version_info.h"

class UPDTVersionRecords {
 public:
  /// sys_root: the installed system's root ("/"); patch_dir: the patch directory. Both must outlive
  /// the records and hold their final value when a record is first asked for.
  UPDTVersionRecords(const char* sys_root, const char* patch_dir) : sys_root_(sys_root), patch_dir_(patch_dir) {}
  UPDTVersionRecords(const UPDTVersionRecords&) = delete;
  UPDTVersionRecords& operator=(const UPDTVersionRecords&) = delete;

  /// The installed record (UPDTGetSysInfo), or null with its result code (6 or 8) in *result.
  const UPDT_SYS_INFO* Installed(int* result);

  /// The patch record (UPDTGetPatchInfo), or null with its result code (7 or 9) in *result.
  const UPDT_PATCH_INFO* Patch(int* result);

  /// The patch's unique alone, as a small update compares it before the rest of the record is needed:
  /// null when VERSION is not a non-empty regular file with the owner-read bit (*usable false) or has
  /// no unique (*usable true).
  const char* PatchUnique(bool* usable);

  /// The installed build number as it is written in VERSION (key "buildnumber" alone: the rest of
  /// the record may be broken), or null when it cannot be read.
  const char* InstalledBuild();

 private:
  struct Read {
    bool done = false;
    int result = 0;  // 0: read
  };
  const char* sys_root_;
  const char* patch_dir_;
  Read sys_read_;
  UPDT_SYS_INFO sys_{};
  Read patch_read_;
  UPDT_PATCH_INFO patch_{};
  Read unique_read_;
  bool unique_usable_ = false;
  char unique_[129] = {};
  Read build_read_;
  char build_[256] = {};
};
