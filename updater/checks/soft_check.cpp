#include "soft_check.h"

#include <libgen.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "patch_authenticity.h"
#include "run_state.h"
#include "space_check_full_volume.h"
#include "unsupported_packages.h"
#include "upgrade_path.h"
#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/keyvalue.h"
#include "wlib/log.h"
#include "wlib/owners.h"
#include "wlib/strlist.h"

namespace {
constexpr const char kWlibModule[] = "updater_util";

constexpr size_t kStringsPathSize = 1024;
constexpr size_t kRequiredSize = 128;
constexpr size_t kEntrySize = 1024;
constexpr int kListSize = 512;
constexpr size_t kDumpSize = 2048;
constexpr const char kEntryFormat[] = "<li style=\"list-style-position: inside;\">%s</li>";

const UPDT_SOFT_CHECK_ENV kSystemEnv = {
    "/", UPDT_PACKAGES_ROOT, UPDT_REASON_PATH, WLIB_MOUNTS_PATH, WLIBCFSGetAvailSize, UPDT_TRUSTED_KEYS_DIR};

using wlib::CString;

// The reason file is read by the update service: a planted link, FIFO or another user's file at its
// name is removed first, never written through or left to be read.
int SetReasonKey(const char* path, const char* key, const char* value) {
  WLIBCFileClaim(path);
  return WLIBCFileSetKeyValue(path, key, value, nullptr);
}

void SetReason(const char* path, const char* key, const char* value) {
  if (SetReasonKey(path, key, value) != 1) {
    WLOG_ERR("Failed to set key value " WLIB_ERR_FMT, WLIB_ERR_ARGS);
  }
}

// A copy of the updater's start path, which dirname() then cuts to its directory.
CString CopyStartPath(const char* program_path) {
  CString copy(strdup(program_path ? program_path : ""));
  if (!copy) WLOG_ERR("Failed to strdup, err=%m");
  return copy;
}

// The version rule: an installed system older than build 5565 must move to an intermediate release.
// True when the reason says so.
bool VersionNotEnough(const UPDT_SOFT_CHECK_ENV* env, const UPDT_SYS_INFO& sys, const char* strings_path) {
  WLOG_ERR("orgKLSVersion=%d", sys.version);
  char tmpl[UPDT_SOFT_TEXT_SIZE];
  UPDTSoftCheckText(strings_path, "not_enough_version", tmpl);
  char required[kRequiredSize];
  snprintf(required, sizeof required, "%s %s", sys.os_name, UPDTIntermediateRelease(sys.version));
  char reason[UPDT_SOFT_REASON_SIZE];
  UPDTSoftCheckFillTemplate(tmpl, required, reason, sizeof reason);
  SetReasonKey(env->reason_path, "can_continue", "no");
  SetReason(env->reason_path, "reason", reason);
  if (reason[0] == '\0') return false;
  WLOG_ERR("Version not enough");
  return true;
}

void AddInstalled(const UPDT_SOFT_CHECK_ENV* env, int first, int end, WLIBStrList** list) {
  for (int row = first; row < end; ++row) {
    const UPDT_UNSUPPORTED_PACKAGE& pkg = kUPDTUnsupportedPackages[row];
    if (!UPDTPackageIsEnabled(env->packages_root, pkg.id)) continue;
    char entry[kEntrySize];
    snprintf(entry, sizeof entry, kEntryFormat, pkg.display_name);
    if (WLIBCListAdd(list, entry) < 0) WLOG_ERR("Failed to append %s to list", entry);
  }
}

// The headings and entries of the installed packages that the new release does not run.
void PackageSection(const char* strings_path, const WLIBStrList* incompatible, const WLIBStrList* never, char* section,
                    size_t size) {
  section[0] = '\0';
  if (incompatible->count == 0 && never->count == 0) return;
  char incompatible_desc[UPDT_SOFT_TEXT_SIZE];
  char never_desc[UPDT_SOFT_TEXT_SIZE];
  UPDTSoftCheckText(strings_path, "incompatible_desc", incompatible_desc);
  UPDTSoftCheckText(strings_path, "never_support_desc", never_desc);
  char incompatible_items[kDumpSize] = {};
  char never_items[kDumpSize] = {};
  if (WLIBCListDumpToStr(incompatible, "", incompatible_items, sizeof incompatible_items) < 0)
    WLOG_ERR("Failed to dump incompatible list to string");
  if (WLIBCListDumpToStr(never, "", never_items, sizeof never_items) < 0)
    WLOG_ERR("Failed to dump never_support list to string");
  // A longer section is cut to the buffer.
  int n;
  if (incompatible->count > 0 && never->count > 0)
    n = snprintf(section, size, "%s%s<br>%s%s<br>", incompatible_desc, incompatible_items, never_desc, never_items);
  else if (incompatible->count > 0)
    n = snprintf(section, size, "%s%s<br>", incompatible_desc, incompatible_items);
  else
    n = snprintf(section, size, "%s%s<br>", never_desc, never_items);
  if (n < 0) section[0] = '\0';
}

// The update would refuse this patch as not authentic: the user is told so, and may not go on. The
// reason is the program's own text: nothing of a refused patch, its texts included, is shown.
bool NotAuthentic(const UPDT_SOFT_CHECK_ENV* env, const char* patch_dir) {
  if (!env->trusted_keys) return false;
  UPDT_AUTHENTICITY auth = UPDTPatchAuthenticate(env->trusted_keys, patch_dir);
  if (auth.refusal.empty()) return false;
  SetReasonKey(env->reason_path, "can_continue", "no");
  SetReason(env->reason_path, "reason", UPDTNotAuthenticMessage(auth.refusal).c_str());
  WLOG_ERR("The patch is not authentic");
  return true;
}

int Failed() {
  WLOG_ERR("soft check failed");
  return UPDT_RC_SOFT_CHECK;
}
}  // namespace

size_t UPDTSoftCheckFillTemplate(const char* tmpl, const char* value, char* out, size_t size) {
  if (!out || size == 0) return 0;
  if (!tmpl) tmpl = "";
  if (!value) value = "";
  // The template is outside text: it is never used as a format.
  const char* slot = strstr(tmpl, "%s");
  int n = slot ? snprintf(out, size, "%.*s%s%s", static_cast<int>(slot - tmpl), tmpl, value, slot + 2)
               : snprintf(out, size, "%s", tmpl);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

void UPDTSoftCheckText(const char* strings_path, const char* key, char* text) {
  text[0] = '\0';
  if (WLIBCFileGetKeyValue(strings_path, key, text, UPDT_SOFT_TEXT_SIZE, 0) <= 0) {
    text[0] = '\0';
    WLOG_ERR("Failed to find key " WLIB_ERR_FMT, WLIB_ERR_ARGS);
  }
}

int UPDTSoftCheckIn(const UPDT_SOFT_CHECK_ENV* env, const char* program_path, const char* language) {
  if (!env) return UPDT_RC_SOFT_CHECK;
  CString start = CopyStartPath(program_path);
  if (!start) return UPDT_RC_SOFT_CHECK;
  const char* dir = dirname(start.get());
  char strings_path[kStringsPathSize];
  int n = snprintf(strings_path, sizeof strings_path, "%s/texts/%s/strings", dir, language ? language : "");
  unlink(env->reason_path);

  // A path cut to the buffer would name some other file.
  if (n < 0 || static_cast<size_t>(n) >= sizeof strings_path || !WLIBCFileIsRegular(strings_path)) {
    WLOG_ERR("Failed to get strings! %s" WLIB_ERR_FMT, strings_path, WLIB_ERR_ARGS);
    return UPDT_RC_SOFT_CHECK;
  }

  if (NotAuthentic(env, dir)) return UPDT_RC_SOFT_CHECK;

  UPDT_SYS_INFO sys;
  memset(&sys, 0, sizeof sys);
  int result = 0;
  if (UPDTGetSysInfo(env->sys_root, &sys, &result) != 0) {
    WLOG_ERR("Failed to get system info, errorNum = %d", result);
    WLOG_ERR("Failed to parse version to update");
    return UPDT_RC_SOFT_CHECK;
  }
  if (sys.buildnumber <= UPDT_INTERMEDIATE_BUILD_MAX && VersionNotEnough(env, sys, strings_path))
    return UPDT_RC_SOFT_CHECK;

  WLIBStrListOwner incompatible(kListSize);
  WLIBStrListOwner never(kListSize);
  if (!incompatible.list || !never.list) {
    WLOG_ERR("Failed to allocate list");
    return Failed();
  }
  AddInstalled(env, 0, UPDT_INCOMPATIBLE_PACKAGE_COUNT, &incompatible.list);
  AddInstalled(env, UPDT_INCOMPATIBLE_PACKAGE_COUNT, UPDT_UNSUPPORTED_PACKAGE_COUNT, &never.list);
  char packages[UPDT_SOFT_REASON_SIZE];
  PackageSection(strings_path, incompatible.list, never.list, packages, sizeof packages);

  UPDT_PATCH_INFO patch;
  memset(&patch, 0, sizeof patch);
  result = 0;
  if (UPDTGetPatchInfo(dir, &patch, &result) != 0) {
    WLOG_ERR("Failed to get patch info, errorNum = %d", result);
    return Failed();
  }
  char volume[UPDT_SOFT_REASON_SIZE];
  CheckPackageSizeFullVolumeIn(env->mounts_path, env->avail, &patch, strings_path, volume, sizeof volume);

  char reason[UPDT_SOFT_REASON_SIZE] = {};
  if (packages[0] != '\0' || volume[0] != '\0') {
    char closing[UPDT_SOFT_TEXT_SIZE];
    UPDTSoftCheckText(strings_path, "confirm_continue", closing);
    // A longer reason is cut to the buffer.
    if (snprintf(reason, sizeof reason, "%s%s<br>%s", packages, volume, closing) < 0) reason[0] = '\0';
  }
  SetReason(env->reason_path, "can_continue", "yes");
  SetReason(env->reason_path, "reason", reason);
  if (reason[0] == '\0') return 0;
  WLOG_ERR("Inform user or block update flow");
  return UPDT_RC_SOFT_CHECK;
}

int UPDTSoftCheck(const UPDT_RUN_STATE& run) { return UPDTSoftCheckIn(&kSystemEnv, run.program_path, run.language); }
