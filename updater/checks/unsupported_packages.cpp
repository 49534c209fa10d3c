/*
 * Holds the table of packages the new release does not run and tells from a marker file whether a
 * given package is enabled.
 */
#include "unsupported_packages.h"

#include <cstdio>

#include "wlib/keyvalue.h"

namespace {
constexpr const char kWlibModule[] = "updater";
}  // namespace

// Release configuration: identifiers as installed, names as shown.
const UPDT_UNSUPPORTED_PACKAGE kUPDTUnsupportedPackages[UPDT_UNSUPPORTED_PACKAGE_COUNT] = {
    {"Amberlog", "Amberlog"}, {"Brisklet", "Brisklet"},   {"corvane", "Corvane"},
    {"Dunmere", "Dunmere"},   {"Ferrowin", "Ferrowin"},   {"glimmerdock", "GlimmerDock"},
    {"Hollirk", "Hollirk"},   {"Istrel", "Istrel"},       {"jorvale-sync", "Jorvale Sync"},
    {"Kestrune", "Kestrune"}, {"LumenWeft", "LumenWeft"}, {"mosswick_legacy", "Mosswick Legacy"},
};

int UPDTPackageIsEnabled(const char* packages_root, const char* id) {
  if (!packages_root || !id) return 0;
  char marker[1024];
  int n = snprintf(marker, sizeof marker, "%s/%s/enabled", packages_root, id);
  // snprintf returns the full length even when it cuts: 1023 characters fit, 1024 do not. A cut
  // path could name some other file, so it is not looked up.
  if (n < 0 || static_cast<size_t>(n) >= sizeof marker) return 0;
  return WLIBCFileIsRegular(marker);
}
