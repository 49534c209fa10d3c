/*
 * Translates the cluster gate's answers into updater statuses and runs the gate as a pre-hook.
 */
#include "ccc_status.h"

#include "result_codes.h"

int UPDTCCCStatus(CCC_RESULT result) {
  switch (result) {
    case CCC_RESULT_CONTINUE: return 0;
    case CCC_RESULT_PREPARE_2: return CCC_RC_PREPARE_2;
    case CCC_RESULT_PREPARE_3: return CCC_RC_PREPARE_3;
    case CCC_RESULT_FAILED: break;
  }
  // Values outside the enum end here too, so an unknown result never passes.
  return CCC_RC_FAILED;
}

int CCCResultCode(int answer) { return UPDTCCCStatus(CCCResultOf(answer)); }

int UPDTCCCPreHookAt(const char* root) {
  // Inactive tooling passes without the gate being asked.
  if (!CCCIsRunningAt(root)) return 0;
  return CCCResultCode(CCCUpgradePrepareAt(root));
}

int UPDTCCCPreHook(void) { return UPDTCCCPreHookAt(""); }
