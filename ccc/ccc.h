// The cluster compatibility gate: is the new release compatible with the virtualization cluster this
// host belongs to, and the preparation of the cluster before the update.
#pragma once

#include "build_thresholds.h"
#include "version_info.h"

#define CCC_INFO_FILE "/usr/plim/etc/ccc/cccinfo.conf"
#define CCC_INCOMPATIBLE_MARKER "/usr/plim/etc/ccc/incompatible.upgrading"
#define CCC_OVERRIDE_FILE "/tmp/ccc.compatibility.record.overwrite.qc"
#define CCC_FORCE_MARKER "/tmp/.ccc.force.incompatible.upgrade"
#define CCC_PREPARE_OLD "/usr/plim/bin/plimcccupgradeprepare"
#define CCC_PREPARE "/var/packages/Virtualization/target/bin/plimcccupgradeprepare"
#define CCC_GUEST "/var/packages/Virtualization/target/bin/plimcccguest"
#define CCC_TOOL "/var/packages/Virtualization/target/bin/plimccctool"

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

/// What an answer of CCCUpgradePrepare means for the update; the updater turns it into its status.
enum CCC_RESULT {
  CCC_RESULT_CONTINUE,   // 0 or 1: the update goes on
  CCC_RESULT_PREPARE_2,  // the prepare program exited with 2
  CCC_RESULT_PREPARE_3,  // the prepare program exited with 3
  CCC_RESULT_FAILED,     // undecidable, not runnable, or any other exit status
};
CCC_RESULT CCCResultOf(int answer);

// The same operations with every fixed path below root ("" is the system itself).
int CCCIsRunningAt(const char* root);
int CCCIsIncompatibleUpgradingAt(const char* root);
int CCCGetLocalVersionAt(const char* root, int* build, int* smallfix);
int CCCGetCompatibleVersionAt(const char* root, int* build, int* critnum);
int CCCCheckCompatibleAt(const char* root);
/// 1 when the force marker is a regular file (not a link) of this process's own user.
int CCCIsForcedIncompatibleAt(const char* root);
int CCCUpgradePrepareAt(const char* root);
