/*
 * Decides whether a patch may follow the installed release and tells the operator what to do first
 * if it may not. UPDTCheckUpgradePathIn rejects unusable major versions, then, outside a network
 * install, systems that need an intermediate release or still have unsupported packages enabled,
 * and last compares the builds. The two middle refusals write extramsg through
 * UPDTExtraMessageSet; the others leave the message file alone. An accepted patch ends with one
 * line for the update log.
 */
#include "upgrade_path.h"

#include <cstdio>
#include <cstring>

#include "progress.h"
#include "unsupported_packages.h"
#include "wlib/error.h"
#include "wlib/fs.h"
#include "wlib/keyvalue.h"
#include "wlib/log.h"
#include "wlib/strlist.h"

namespace {
constexpr const char kWlibModule[] = "updater";

constexpr const char kPackageHeader[] =
    "<span style=\"color:red\">The following installed packages are not supported in KLS 6.0. You must "
    "uninstall/disable the packages below before upgrading to KLS 6.0.</span><br><br>";
constexpr size_t kMessageSize = 1024;
constexpr size_t kLogLineSize = 1024;

// Packages are reported in this order: the incompatible ones, then the never-supported ones last-first.
constexpr int kCheckOrder[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10};
// Stops the build when a row is added to the table without a place in this order. It compares only
// the counts, so a row listed twice would go unnoticed.
static_assert(sizeof kCheckOrder / sizeof kCheckOrder[0] == UPDT_UNSUPPORTED_PACKAGE_COUNT);

// Adds the display name of every enabled package of the table; false when nothing is installed.
bool CollectInstalled(const UPDT_UPGRADE_PATH_ENV* env, WLIBStrList** list) {
  for (int row : kCheckOrder) {
    const UPDT_UNSUPPORTED_PACKAGE& pkg = kUPDTUnsupportedPackages[row];
    if (!UPDTPackageIsEnabled(env->packages_root, pkg.id)) continue;
    if (WLIBCListAdd(list, pkg.display_name) < 0) WLOG_ERR("Failed to append %s to list", pkg.display_name);
  }
  return (*list)->count > 0;
}

void RefuseForPackages(const UPDT_UPGRADE_PATH_ENV* env, const WLIBStrList* list) {
  char message[kMessageSize] = {};
  // Leaves out the terminating null, so that the package names follow directly after the header's
  // last line break.
  constexpr size_t header_len = sizeof kPackageHeader - 1;
  static_assert(header_len < kMessageSize);
  memcpy(message, kPackageHeader, header_len);
  // The names get only what the header leaves of the 1024 bytes. A failed dump is logged, and the
  // message is written all the same.
  if (WLIBCListDumpToStr(list, "<br>", message + header_len, static_cast<int>(kMessageSize - header_len)) < 0)
    WLOG_ERR("Failed to dump list to string");
  UPDTExtraMessageSet(env->message_path, message, 0);
}

void LogUpgrade(const UPDT_UPGRADE_PATH_ENV* env, const UPDT_SYS_INFO* sys, const UPDT_PATCH_INFO* patch) {
  char line[kLogLineSize];
  // Without a productversion the line is built from the four numbers, the build being the last of
  // them in both forms.
  if (sys->productversion[0] != '\0')
    snprintf(line, sizeof line, "Upgrade from version %s.%d to version %s.%d", sys->productversion, sys->buildnumber,
             patch->productversion, patch->buildnumber);
  else
    snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %s.%d", sys->majorversion,
             sys->minorversion, sys->buildphase, sys->buildnumber, patch->productversion, patch->buildnumber);
  if (env->update_log) env->update_log(line);
}
}  // namespace

const char* UPDTIntermediateRelease(int version) {
  // The limits are tested in rising order, so each release covers the versions above the previous
  // limit: 402 gives "4.3", 403 gives "5.0" and 500 gives "5.2-5565".
  if (version <= 200) return "2.1";
  if (version <= 402) return "4.3";
  if (version <= 499) return "5.0";
  return "5.2-5565";
}

int UPDTExtraMessageSet(const char* path, const char* text, int report) {
  // The update service shows this file to the operator: nothing planted at its name may stand in.
  WLIBCFileClaim(path);
  int ret = WLIBCFileSetKeyValue(path, "extramsg", text, "%s=\"%s\"\n");
  // Success is exactly 1, not 0, and the value is handed on unchanged.
  if (ret != 1 && report) WLOG_ERR("Failed to WLIBCFileSetKeyValue" WLIB_ERR_FMT, WLIB_ERR_ARGS);
  return ret;
}

int UPDTCheckUpgradePathIn(const UPDT_UPGRADE_PATH_ENV* env, const UPDT_SYS_INFO* sys, const UPDT_PATCH_INFO* patch,
                           int network_install, int same_build_allowed, int* result) {
  if (!env || !sys || !patch || !result) {
    WLOG_ERR("bad parameters");
    return -1;
  }
  WLIBStrListOwner owner(512);
  if (!owner.list) {
    WLOG_ERR("Failed to allocate list");
    *result = UPDT_RC_UPGRADE_PATH_BAD;
    return -1;
  }
  // Applies to both sides and also to a network install, before any rule that relies on the
  // version numbers.
  if (sys->majorversion <= 1 || patch->majorversion <= 1) {
    WLOG_ERR("orgMajorVersion=%d, patch version: %d", sys->majorversion, patch->majorversion);
    *result = UPDT_RC_UPGRADE_PATH_BAD;
    return -1;
  }

  if (!network_install) {
    // This rule returns before the packages are looked at, so the operator is given one
    // instruction at a time.
    if (sys->buildnumber <= UPDT_INTERMEDIATE_BUILD_MAX) {
      WLOG_ERR("orgKLSVersion=%d", sys->version);
      char message[64];
      snprintf(message, sizeof message, "Please upgrade to KLS %s first.", UPDTIntermediateRelease(sys->version));
      UPDTExtraMessageSet(env->message_path, message, 1);
      *result = UPDT_RC_UPGRADE_FIRST;
      return -1;
    }
    // The build limit is tested first; above it the package markers are not read and the list
    // stays unused.
    if (sys->buildnumber <= UPDT_PACKAGE_RULE_BUILD_MAX && CollectInstalled(env, &owner.list)) {
      RefuseForPackages(env, owner.list);
      *result = UPDT_RC_UPGRADE_FIRST;
      return -1;
    }
  }

  bool same = network_install || same_build_allowed;
  // With build 5565 installed, patch 5566 passes, 5565 passes only when same is set, and 5564 is
  // refused in either case.
  bool acceptable = patch->buildnumber > sys->buildnumber || (same && patch->buildnumber == sys->buildnumber);
  WLOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", sys->buildnumber, patch->buildnumber);
  if (!acceptable) {
    *result = UPDT_RC_NOT_NEWER;
    return -1;
  }

  // Comes after the last refusal, so the update log receives a line only for accepted patches.
  LogUpgrade(env, sys, patch);
  return 0;
}

int UPDTCheckUpgradePath(const UPDT_SYS_INFO* sys, const UPDT_PATCH_INFO* patch, int network_install,
                         int same_build_allowed, int* result) {
  static const UPDT_UPGRADE_PATH_ENV env = {UPDT_MESSAGE_PATH, UPDT_PACKAGES_ROOT, UPDTUpdateLog};
  return UPDTCheckUpgradePathIn(&env, sys, patch, network_install, same_build_allowed, result);
}
