// The cluster compatibility gate: is the new release compatible with the virtualization cluster this
// host belongs to, and the preparation of the cluster before the update.
#pragma once

#include "result_codes.h"

#define CCC_INFO_FILE "/usr/plim/etc/ccc/cccinfo.conf"
#define CCC_INCOMPATIBLE_MARKER "/usr/plim/etc/ccc/incompatible.upgrading"
#define CCC_SYS_VERSION_FILE "/etc.defaults/VERSION"
#define CCC_OVERRIDE_FILE "/tmp/ccc.compatibility.record.overwrite.qc"
#define CCC_FORCE_MARKER "/tmp/.ccc.force.incompatible.upgrade"
#define CCC_PREPARE_OLD "/usr/plim/bin/plimcccupgradeprepare"
#define CCC_PREPARE "/var/packages/Virtualization/target/bin/plimcccupgradeprepare"
#define CCC_GUEST "/var/packages/Virtualization/target/bin/plimcccguest"
#define CCC_TOOL "/var/packages/Virtualization/target/bin/plimccctool"

// Installed builds below this one keep the prepare program in the system itself.
#define CCC_PREPARE_PACKAGE_BUILD 7145
// The compatibility record when no override applies.
#define CCC_DEFAULT_VERNUM 7333
#define CCC_DEFAULT_CRITNUM 0

// Answers of CCCUpgradePrepare besides 0 and the prepare program's own exit status.
#define CCC_ANSWER_ALREADY_UPGRADING 1
#define CCC_ANSWER_CANNOT_RUN 4

/// 1 when runccc is "yes" (any case) in the cluster information file; 0 otherwise.
int CCCIsRunning(void);
/// 1 when the cluster is already in an incompatible upgrade (the marker is a regular file).
int CCCIsIncompatibleUpgrading(void);
/// The installed build and small-fix level (0 when a key is missing). 0, or -1.
int CCCGetLocalVersion(int* build, int* smallfix);
/// The compatibility record: the override file's when it has both keys, else 7333/0. 0, or -1.
int CCCGetCompatibleVersion(int* build, int* critnum);
/// 0 compatible, 2 incompatible, 1 when either version cannot be obtained.
int CCCCheckCompatible(void);
/// Prepares the cluster for the update. 0 continue; 1 already in an incompatible upgrade; 4 the
/// prepare program cannot be run; another positive value its exit status; -1 undecidable.
int CCCUpgradePrepare(void);
/// The result code for an answer of CCCUpgradePrepare: 0 and 1 give 0, 2 gives 56, 3 gives 58, any
/// other value 57.
int CCCResultCode(int answer);
/// The hard pre-hook: 0 when the cluster tooling is not active, else CCCResultCode(CCCUpgradePrepare()).
int UPDTCCCPreHook(void);

// The same operations with every fixed path below root ("" is the system itself).
int CCCIsRunningAt(const char* root);
int CCCIsIncompatibleUpgradingAt(const char* root);
int CCCGetLocalVersionAt(const char* root, int* build, int* smallfix);
int CCCGetCompatibleVersionAt(const char* root, int* build, int* critnum);
int CCCCheckCompatibleAt(const char* root);
/// 1 when the force marker is a regular file (not a link) of this process's own user.
int CCCIsForcedIncompatibleAt(const char* root);
int CCCUpgradePrepareAt(const char* root);
int UPDTCCCPreHookAt(const char* root);
