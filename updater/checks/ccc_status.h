// The cluster compatibility gate as the updater sees it: its answers as the program's statuses, and
// the hard pre-hook that runs it.
#pragma once

#include "ccc.h"

/// The status for a result of the gate: 0, or 56, 58 or 57.
int UPDTCCCStatus(CCC_RESULT result);

/// The status for an answer of CCCUpgradePrepare: 0 and 1 give 0, 2 gives 56, 3 gives 58, any other
/// value 57.
int CCCResultCode(int answer);

/// The hard pre-hook: 0 when the cluster tooling is not active, else CCCResultCode(CCCUpgradePrepare()).
int UPDTCCCPreHook(void);

/// The same with every fixed path below root ("" is the system itself).
int UPDTCCCPreHookAt(const char* root);
