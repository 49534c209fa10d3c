#include "version_info.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "wlib/error.h"
#include "wlib/keyvalue.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater_util";

constexpr size_t kSysPathSize = 128;
constexpr size_t kPatchPathSize = 512;

// A path that does not fit its buffer would name another file: such a file counts as unreadable.
bool FormatPath(char* buf, size_t size, const char* dir, const char* file) {
  int n = snprintf(buf, size, "%s/%s", dir, file);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Value length plus one when found, 0 when missing, -1 when the read fails.
int ReadKey(bool path_ok, const char* path, const char* key, char* buf, size_t size, int flags = 0) {
  if (!path_ok) return -1;
  return WLIBCFileGetKeyValue(path, key, buf, size, flags);
}

// The files of a system found on the disks are read without following links: the disks may come from
// another unit, and a link there could point anywhere in this one.
int SysReadFlags(const char* root) { return strcmp(root, "/") == 0 ? 0 : WLIB_KV_NO_FOLLOW; }

// Absent is fine (no system there); anything else but a regular file of a key=value file's size, or a
// file reached through a linked directory, is refused.
bool SysFileRefused(const char* root, const char* file) {
  char path[kSysPathSize];
  if (!FormatPath(path, sizeof path, root, file)) return true;
  char dir[kSysPathSize];
  snprintf(dir, sizeof dir, "%s", path);
  *strrchr(dir, '/') = '\0';
  struct stat st;
  if (lstat(dir, &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  if (lstat(path, &st) != 0) return errno != ENOENT;
  return !S_ISREG(st.st_mode) || st.st_size > WLIB_KV_FILE_MAX;
}

// One key of a version record and where its value goes.
struct Field {
  const char* key;
  char* buf;
  size_t size;
  const char* failure;  // logged when the key cannot be read
  bool optional;        // a missing key is fine; an unreadable one is logged and read as empty
};

// Reads the fields in their order. false at the first required field that is missing or cannot be
// read, logged (followed by " in <path>" when log_path).
bool ReadFields(bool path_ok, const char* path, const Field* fields, size_t count, int flags, bool log_path) {
  for (size_t i = 0; i < count; ++i) {
    const Field& f = fields[i];
    int n = ReadKey(path_ok, path, f.key, f.buf, f.size, flags);
    if (f.optional ? n >= 0 : n > 0) continue;
    WLOG_ERR("%s%s%s", f.failure, log_path ? " in " : "", log_path ? path : "");
    if (!f.optional) return false;
    f.buf[0] = '\0';
  }
  return true;
}

int32_t ToInt32(const char* text) { return static_cast<int32_t>(UPDTVersionNumber(text, INT32_MIN, INT32_MAX)); }
int64_t ToInt64(const char* text) { return UPDTVersionNumber(text, INT64_MIN, INT64_MAX); }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The patch's VERSION must be a non-empty regular file with the owner-read bit.
// 0 when each of the two files is absent or a regular file within a key=value file's size; otherwise 8
// for the information file or 6 for VERSION, logged.
int SysFilesRefused(const char* root) {
  if (!root) return UPDT_RC_SYS_VERSION;
  if (SysFileRefused(root, UPDT_SYS_INFO_FILE)) {
    WLOG_ERR("%s%s is not a regular file that can be read: refused", root, UPDT_SYS_INFO_FILE);
    return UPDT_RC_SYS_UNIQUE;
  }
  if (SysFileRefused(root, UPDT_SYS_VERSION_FILE)) {
    WLOG_ERR("%s%s is not a regular file that can be read: refused", root, UPDT_SYS_VERSION_FILE);
    return UPDT_RC_SYS_VERSION;
  }
  return 0;
}
}  // namespace

bool UPDTPatchVersionFileUsable(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  constexpr mode_t kTypeAndOwnerRead = S_IFMT | S_IRUSR;
  static_assert(kTypeAndOwnerRead == 0xF100);
  return st.st_size > 0 && (st.st_mode & kTypeAndOwnerRead) == (S_IFREG | S_IRUSR);
}

// Kept inside 32 bits even for absurd fields.
int32_t UPDTVersionOf(int32_t major, int32_t minor) {
  int64_t v = static_cast<int64_t>(major) * 100 + minor % 100;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

bool UPDTVersionAcceptable(int32_t version, int32_t buildnumber) { return buildnumber != 0 && version > 99; }

int64_t UPDTVersionNumber(const char* text, int64_t min, int64_t max) {
  if (!text) return 0;
  const char* p = text;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  // Accumulate towards the sign so that the limit of either side is reached exactly.
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    if (negative) {
      if (value < (min + digit) / 10) return min;
      value = value * 10 - digit;
    } else {
      if (value > (max - digit) / 10) return max;
      value = value * 10 + digit;
    }
  }
  if (value > max) return max;
  if (value < min) return min;
  return value;
}

std::string UPDTInstalledVersionPath(const char* root) {
  if (!root || root[0] == '\0' || strcmp(root, "/") == 0) return UPDT_SYS_VERSION_FILE;
  return std::string(root) + UPDT_SYS_VERSION_FILE;
}

int UPDTInstalledVersionField(const char* root, const char* key, char* buf, size_t size) {
  return WLIBCFileGetKeyValue(UPDTInstalledVersionPath(root).c_str(), key, buf, size, 0);
}

int UPDTGetDiskSysInfo(const char* root, UPDT_SYS_INFO* info) {
  int refused = SysFilesRefused(root);
  if (refused != 0) return refused;
  WLIBCErrorSet(0, "", 0);
  int result = 0;
  if (UPDTGetSysInfo(root, info, &result) == 0) return 0;
  // Only a record that is not there at all means "no system"; one the reader refused does not.
  if (WLIBCErrorGetCode() == WLIB_ERR_FORMAT) return result != 0 ? result : UPDT_RC_SYS_VERSION;
  return -1;
}

int UPDTGetSysInfo(const char* root, UPDT_SYS_INFO* info, int* result) {
  if (!root || !info || !result) {
    WLOG_ERR("bad parameters");
    return -1;
  }
  const int flags = SysReadFlags(root);
  char conf[kSysPathSize];
  char version[kSysPathSize];
  bool conf_ok = FormatPath(conf, sizeof conf, root, UPDT_SYS_INFO_FILE);
  bool version_ok = FormatPath(version, sizeof version, root, UPDT_SYS_VERSION_FILE);

  char unique[129] = {};
  if (ReadKey(conf_ok, conf, "unique", unique, sizeof unique, flags) <= 0) {
    WLOG_ERR("fail to read company in %s", conf);
    *result = UPDT_RC_SYS_UNIQUE;
    return -1;
  }
  char os_name[9] = {};
  if (ReadKey(conf_ok, conf, "os_name", os_name, sizeof os_name, flags) <= 0) {
    snprintf(os_name, sizeof os_name, "KLS");
  }

  char major[5] = {};
  char minor[5] = {};
  char phase[17] = {};
  char product[33] = {};
  char build[9] = {};
  const Field fields[] = {
      {"majorversion", major, sizeof major, "fail to read major version", false},
      {"minorversion", minor, sizeof minor, "fail to read minor version", false},
      {"buildphase", phase, sizeof phase, "fail to read buildphase", false},
      {"productversion", product, sizeof product, "fail to read porduct version", true},
      {"buildnumber", build, sizeof build, "fail to read buildnumber", false},
  };
  if (!ReadFields(version_ok, version, fields, std::size(fields), flags, true)) {
    *result = UPDT_RC_SYS_VERSION;
    return -1;
  }

  info->majorversion = ToInt32(major);
  info->minorversion = ToInt32(minor);
  info->version = UPDTVersionOf(info->majorversion, info->minorversion);
  info->buildnumber = ToInt32(build);
  info->buildphase = ToInt32(phase);
  snprintf(info->productversion, sizeof info->productversion, "%s", product);
  snprintf(info->unique, sizeof info->unique, "%s", unique);
  snprintf(info->os_name, sizeof info->os_name, "%s", os_name);

  if (!UPDTVersionAcceptable(info->version, info->buildnumber)) {
    WLOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", root, build, major, minor);
    *result = UPDT_RC_SYS_VERSION;
    return -1;
  }
  return 0;
}

int UPDTGetPatchInfo(const char* dir, UPDT_PATCH_INFO* info, int* result) {
  if (!dir || !info || !result) {
    WLOG_ERR("bad parameters");
    return -1;
  }
  char path[kPatchPathSize];
  bool path_ok = FormatPath(path, sizeof path, dir, UPDT_PATCH_VERSION_FILE);
  if (!path_ok || !UPDTPatchVersionFileUsable(path)) {
    WLOG_ERR("the file [%s]", path);
    *result = UPDT_RC_PATCH_VERSION;
    return -1;
  }

  char unique[129] = {};
  if (ReadKey(path_ok, path, "unique", unique, sizeof unique) <= 0) {
    *result = UPDT_RC_PATCH_UNIQUE;
    return -1;
  }

  char major[5] = {};
  char minor[5] = {};
  char phase[17] = {};
  char product[33] = {};
  char build[9] = {};
  char extract[128] = {};
  char package[128] = {};
  char indexdb[128] = {};
  char hdpack[128] = {};
  const Field fields[] = {
      {"majorversion", major, sizeof major, "Fail to read new major version", false},
      {"minorversion", minor, sizeof minor, "Fail to read new minor version", false},
      {"buildphase", phase, sizeof phase, "Fail to read new build phase", false},
      {"productversion", product, sizeof product, "Fail to read new product version", true},
      {"buildnumber", build, sizeof build, "Fail to read new build number", false},
      {"extractsize", extract, sizeof extract, "Fail to get patch size", false},
      {"packageextractsize", package, sizeof package, "Fail to get package size", false},
      {"indexdbextractsize", indexdb, sizeof indexdb, "Fail to get indexdb size", false},
      {"plimhdpackimgextractsize", hdpack, sizeof hdpack, "Fail to get plimhdpack size", false},
  };
  if (!ReadFields(path_ok, path, fields, std::size(fields), 0, false)) {
    *result = UPDT_RC_PATCH_VERSION;
    return -1;
  }

  snprintf(info->unique, sizeof info->unique, "%s", unique);
  snprintf(info->productversion, sizeof info->productversion, "%s", product);
  info->majorversion = ToInt32(major);
  info->minorversion = ToInt32(minor);
  info->buildphase = ToInt32(phase);
  info->buildnumber = ToInt32(build);
  info->version = UPDTVersionOf(info->majorversion, info->minorversion);
  info->extractsize = ToInt64(extract);
  info->packageextractsize = ToInt64(package);
  info->indexdbextractsize = ToInt64(indexdb);
  info->hdpackimgextractsize = ToInt64(hdpack);

  if (!UPDTVersionAcceptable(info->version, info->buildnumber)) {
    WLOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build, major, minor);
    *result = UPDT_RC_PATCH_VERSION;
    return -1;
  }
  return 0;
}
