// updater: applies an unpacked system patch to this unit, or runs one of its short jobs.
#include <csignal>
#include <cstdlib>

#include "command_line.h"
#include "dispatch.h"
#include "progress.h"
#include "run_lock.h"
#include "run_signals.h"
#include "run_state.h"
#include "wlib/conf.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";
}

int main(int argc, char** argv) {
  // An ignored SIGCHLD survives exec; children must stay waitable, or their exit statuses are lost.
  signal(SIGCHLD, SIG_DFL);  // NOLINT(cert-err33-c): fails only for an invalid signal number.
  // TERM, HUP and INT never cut a step short; an update ends through its failure path instead.
  UPDTSignalsCatch();
  // Before anything is started: the update service hands over the lock it holds.
  UPDTRunLockAdopt();
  UPDT_RUN_STATE& state = UPDTRunState();
  state.emmc_boot = WLIBCConfKeyIsYes("support_emmc_boot");
  WLOG_ERR("Start of the updater...");
  UPDTUpdateLog("Start of the update...");
  UPDTRunStateReset(state);
  state.invocation = argc > 0 && argv[0] ? argv[0] : "";

  int status = 0;
  if (UPDTParseOptions(argc, argv, state, &status) == UPDT_OPTIONS_EXIT) return status & 0xff;
  return UPDTDispatch(state) & 0xff;
}
