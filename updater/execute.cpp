#include "execute.h"

#include <sys/wait.h>

#include <cstdlib>

#include "wlib/log.h"

namespace { constexpr const char kWlibModule[] = "updater"; }

int UPDTExecute(const char* cmd) {
  if (!cmd) return -1;
  int status = system(cmd);
  int value;
  if (status == -1) {
    value = -1;
  } else if (WIFSIGNALED(status)) {
    value = 128 + WTERMSIG(status);  // as the shell reports it
  } else {
    value = status / 256;
    if (value == 0) return 0;
  }
  WLOG_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, cmd, value);
  return -1;
}
