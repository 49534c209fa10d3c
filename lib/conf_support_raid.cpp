/*
 * Looks up the supportraid key once per process; a later change to the file is not seen.
 */
#include "wlib/conf.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "conf_support_raid";
bool g_read = false;
int g_answer = 0;
}  // namespace

int WLIBCConfSupportRaid(void) {
  if (!g_read) {
    g_read = true;
    g_answer = WLIBCConfKeyIsYes("supportraid");
  }
  return g_answer;
}
