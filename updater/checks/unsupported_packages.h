// Packages that the new release no longer runs: one table for the upgrade-path rules and the soft checks.
#pragma once

#define UPDT_PACKAGES_ROOT "/var/packages"

struct UPDT_UNSUPPORTED_PACKAGE {
  const char* id;            // directory name under the packages root
  const char* display_name;  // shown to the user
};

#define UPDT_UNSUPPORTED_PACKAGE_COUNT 12
// Rows 0..9 (first..tenth) are incompatible with the new release; rows 10 and 11 are never supported.
#define UPDT_INCOMPATIBLE_PACKAGE_COUNT 10

extern const UPDT_UNSUPPORTED_PACKAGE kUPDTUnsupportedPackages[UPDT_UNSUPPORTED_PACKAGE_COUNT];

/// 1 when "<packages_root>/<id>/enabled" is a regular file; 0 otherwise (also when the path does not fit).
int UPDTPackageIsEnabled(const char* packages_root, const char* id);
