// Chooses the one run mode after the options are parsed and returns its status.
#pragma once
#include "run_state.h"

#define UPDT_INITRD_PATH "/initrd"
#define UPDT_NCQ_SCRIPT "/usr/plim/etc/rc.d/J30DisableNCQ.sh"

int UPDTDispatch(UPDT_RUN_STATE& state);
