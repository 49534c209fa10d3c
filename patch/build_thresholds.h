// The installed builds at which the update's rules change, all in one place. The build is the
// buildnumber of the installed system's version record (version_info.h).
#pragma once

// Installed builds up to this one must first move to an intermediate release.
#define UPDT_INTERMEDIATE_BUILD_MAX 5564
// Installed builds below this one dump their database before it is upgraded.
#define UPDT_DB_DUMP_BUILD 5874
// The one installed build whose failed update takes the package services' custom reason back; compared
// as text.
#define UPDT_REASON_RESET_BUILD "7135"
// Installed builds below this one keep the cluster gate's prepare program in the system itself.
#define CCC_PREPARE_PACKAGE_BUILD 7145
// The last build of the older releases: installed builds up to it get the checks those releases need.
#define UPDT_OLD_RELEASE_BUILD_MAX 7277
// ... packages the new release does not run,
#define UPDT_PACKAGE_RULE_BUILD_MAX UPDT_OLD_RELEASE_BUILD_MAX
// ... and a data volume that can take the patch's package archive.
#define UPDT_VOLUME_CHECK_BUILD_MAX UPDT_OLD_RELEASE_BUILD_MAX
