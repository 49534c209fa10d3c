#include "dispatch.h"

#include <sys/stat.h>

#include "modes.h"
#include "wlib/log.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "updater";

bool Exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// The installation environment may carry a script that turns NCQ off; only its success is reported.
// It runs through the shell as system() would run it, as a child of the library that never gets the
// caller's standard streams.
void DisableNcq() {
  if (!Exists(UPDT_NCQ_SCRIPT)) return;
  int rc = WLIBCProcExecl("/bin/sh", 0, "-c", UPDT_NCQ_SCRIPT, static_cast<const char*>(nullptr));
  if (rc == 0) WLOG_ERR("Disable NCQ done");
}
}  // namespace

int UPDTDispatch(UPDT_RUN_STATE& state) {
  if (!Exists(UPDT_INITRD_PATH)) state.network_install = 1;

  if (state.network_install) {
    DisableNcq();
    if (state.disk_check) return UPDTDiskCheck();
    if (state.recover_check) return UPDTRecoverPatchCheck(state.recover_root);
    return UPDTUpdateRun();
  }
  if (state.disk_check) {
    WLOG_ERR("Bad parameters: is network install: %d", 0);
    return -1;
  }
  if (state.recover_check) return UPDTRecoverPatchCheck(state.recover_root);
  if (state.soft_check) return UPDTSoftCheck();
  if (state.pre_hook) return UPDTRunHooks(1);
  if (state.post_hook) return UPDTRunHooks(0);
  return UPDTUpdateRun();
}
