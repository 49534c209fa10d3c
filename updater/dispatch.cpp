#include "dispatch.h"

#include <sys/stat.h>

#include <cstdlib>

#include "modes.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";

bool Exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// The installation environment may carry a script that turns NCQ off; only its success is reported.
void DisableNcq() {
  if (!Exists(UPDT_NCQ_SCRIPT)) return;
  int rc = system(UPDT_NCQ_SCRIPT);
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
