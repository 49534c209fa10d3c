// Version records of the installed system and of a patch, read from their key=value files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "patch_files.h"
#include "result_codes.h"

#define UPDT_SYS_VERSION_FILE "/etc.defaults/VERSION"
#define UPDT_SYS_INFO_FILE "/etc.defaults/pliminfo.conf"
#define UPDT_PATCH_VERSION_FILE PATCH_FILE_VERSION

/// The installed system. version = majorversion * 100 + minorversion % 100.
struct UPDT_SYS_INFO {
  int32_t majorversion;
  int32_t minorversion;
  int32_t version;
  int32_t buildnumber;
  int32_t buildphase;
  char productversion[33];
  char unique[129];
  char os_name[9];
};

/// The patch. Sizes are in KiB.
struct UPDT_PATCH_INFO {
  char unique[129];
  char productversion[33];
  int32_t majorversion;
  int32_t minorversion;
  int32_t buildphase;
  int32_t buildnumber;
  int32_t version;
  int64_t extractsize;
  int64_t packageextractsize;
  int64_t indexdbextractsize;
  int64_t hdpackimgextractsize;
};

/// The installed system's VERSION below root: /etc.defaults/VERSION itself for a null, empty or "/"
/// root.
std::string UPDTInstalledVersionPath(const char* root);

/// The one reader of a single field of the installed system's VERSION below root (links followed: the
/// running unit's own record), into the caller's buffer of size bytes. What WLIBCFileGetKeyValue
/// returns: the value's length plus one, 0 when the key is missing, -1 with the error record set when
/// the file or the line cannot be read or the value does not fit. Each caller logs its own failure.
int UPDTInstalledVersionField(const char* root, const char* key, char* buf, size_t size);

/// Reads root/etc.defaults/pliminfo.conf and root/etc.defaults/VERSION into info (zeroed by the caller).
/// Below any root but "/" (a system found on the disks) links are not followed.
/// 0 on success; -1 with 6 or 8 in *result; -1 with *result untouched for a null argument.
int UPDTGetSysInfo(const char* root, UPDT_SYS_INFO* info, int* result);

/// The system found on the disks at root: 0 with info filled; -1 when there is no system to read (any
/// patch may follow); 6 or 8 when its record is there but cannot be read safely (a link, a FIFO, a
/// device, a linked directory, a file or a line over a key=value file's limits), logged. A record that
/// cannot be read safely thus never passes as no system at all.
int UPDTGetDiskSysInfo(const char* root, UPDT_SYS_INFO* info);

/// Reads dir/VERSION into info (zeroed by the caller).
/// 0 on success; -1 with 7 or 9 in *result; -1 with *result untouched for a null argument.
int UPDTGetPatchInfo(const char* dir, UPDT_PATCH_INFO* info, int* result);

/// Whether a build number and a version (majorversion * 100 + minorversion % 100) make a release the
/// readers take: a build number other than 0 and a version above 99.
bool UPDTVersionAcceptable(int32_t version, int32_t buildnumber);

/// Whether the patch's VERSION at path is one the readers take at all: a non-empty regular file with
/// its owner's read bit.
bool UPDTPatchVersionFileUsable(const char* path);

/// The version of the VERSION fields major and minor as the readers compute it.
int32_t UPDTVersionOf(int32_t major, int32_t minor);

/// Decimal conversion of a version field: leading blanks and one sign, digits up to the first other
/// character, 0 without leading digits; values beyond the type's range saturate.
int64_t UPDTVersionNumber(const char* text, int64_t min, int64_t max);
