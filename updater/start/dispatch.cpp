#include "dispatch.h"

#include <sys/stat.h>

#include "modes.h"
#include "path_exists.h"
#include "wlib/log.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "updater";

// The installation environment may carry a script that turns NCQ off; only its success is reported.
// It runs through the shell as system() would run it, as a child of the library that never gets the
// caller's standard streams.
void DisableNcq() {
  if (!UPDTExists(UPDT_NCQ_SCRIPT)) return;
  int rc = WLIBCProcExecl("/bin/sh", 0, "-c", UPDT_NCQ_SCRIPT, static_cast<const char*>(nullptr));
  if (rc == 0) WLOG_ERR("Disable NCQ done");
}
}  // namespace

int UPDTDispatch(UPDT_RUN_STATE& state) {
  // The last fact of the run state; from here on every mode only reads it.
  if (!UPDTExists(UPDT_INITRD_PATH)) state.network_install = 1;
  const UPDT_RUN_STATE& run = state;

  if (run.network_install) {
    DisableNcq();
    if (run.disk_check) return UPDTDiskCheck(run);
    if (run.recover_check) return UPDTRecoverPatchCheck(run.recover_root);
    return UPDTUpdateRun(run);
  }
  if (run.disk_check) {
    WLOG_ERR("Bad parameters: is network install: %d", 0);
    return -1;
  }
  if (run.recover_check) return UPDTRecoverPatchCheck(run.recover_root);
  if (run.soft_check) return UPDTSoftCheck(run);
  if (run.pre_hook) return UPDTRunHooks(1);
  if (run.post_hook) return UPDTRunHooks(0);
  return UPDTUpdateRun(run);
}
