/*
 * Holds the single run state and restores its defaults.
 */
#include "run_state.h"

#include <cstdio>
#include <cstring>

UPDT_RUN_STATE& UPDTRunState() {
  static UPDT_RUN_STATE state;
  return state;
}

void UPDTRunStateReset(UPDT_RUN_STATE& state) {
  // main fills this in before the reset, so it must survive the memset.
  int emmc = state.emmc_boot;
  memset(&state, 0, sizeof state);
  state.emmc_boot = emmc;
  snprintf(state.volume, sizeof state.volume, "%s", "/volume1");
  snprintf(state.language, sizeof state.language, "%s", "enu");
  state.invocation = "";
}
