// Whether a patch may follow the installed release: intermediate releases, unsupported packages, build order.
#pragma once

#include "build_thresholds.h"
#include "result_codes.h"
#include "version_info.h"

/// The release an installed system of this version (majorversion * 100 + minorversion) must reach
/// before it takes a patch, when its build is at most UPDT_INTERMEDIATE_BUILD_MAX: "2.1", "4.3", "5.0"
/// or "5.2-5565".
const char* UPDTIntermediateRelease(int version);

/// Where the rules look and write; UPDTCheckUpgradePath uses the system's own places.
struct UPDT_UPGRADE_PATH_ENV {
  const char* message_path;              // extramsg goes here on refusal with code 20
  const char* packages_root;             // "<root>/<id>/enabled" marks an installed package
  void (*update_log)(const char* line);  // receives the upgrade line on success
};

/// Writes text as extramsg into the message file at path; a failed write is logged when report is
/// set. 1, or -1.
int UPDTExtraMessageSet(const char* path, const char* text, int report);

/// 0 when the patch may be applied over the installed system; -1 with 10, 13 or 20 in *result
/// (bad arguments: -1, *result untouched).
int UPDTCheckUpgradePath(const UPDT_SYS_INFO* sys, const UPDT_PATCH_INFO* patch, int network_install,
                         int same_build_allowed, int* result);

/// UPDTCheckUpgradePath over the places named by env.
int UPDTCheckUpgradePathIn(const UPDT_UPGRADE_PATH_ENV* env, const UPDT_SYS_INFO* sys, const UPDT_PATCH_INFO* patch,
                           int network_install, int same_build_allowed, int* result);
