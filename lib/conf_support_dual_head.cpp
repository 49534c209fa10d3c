#include <sys/stat.h>

#include "wlib/conf.h"
#include "wlib/fs.h"
#include "wlib/keyvalue.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "conf_support_dual_head";
int g_answer = -1;  // not yet known in this process

// The markers live in /tmp, open to everyone: only root's own regular files count.
bool MarkerSet(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

// Keeps the answer for later processes of this boot; a missing marker only costs a later re-read.
void Mark(const char* marker) {
  // Another user's file or link at the name must not stand in for ours.
  if (WLIBCFileClaim(marker) != 0 || WLIBCFileTouch(marker) != 0) WLOG_ERR("Failed to touch '%s'", marker);
}
}  // namespace

int WLIBCConfSupportDualHeadAt(int* known, const char* conf_path, const char* yes_marker, const char* no_marker) {
  if (!known || !conf_path || !yes_marker || !no_marker) return 0;
  if (*known >= 0) return *known;
  int answer;
  if (MarkerSet(yes_marker)) {
    answer = 1;
  } else if (MarkerSet(no_marker)) {
    answer = 0;
  } else {
    answer = WLIBCFileCheckKeyValue(conf_path, "support_dual_head", "yes") == 1 ? 1 : 0;
    Mark(answer ? yes_marker : no_marker);
  }
  *known = answer;
  return answer;
}

int WLIBCConfSupportDualHead(void) {
  return WLIBCConfSupportDualHeadAt(&g_answer, WLIB_PLIMINFO_PATH, WLIB_DUALHEAD_MARKER, WLIB_NOT_DUALHEAD_MARKER);
}
