/*
 * Caches the supportsas key: the lookup yields only 0 or 1, so the negative start value means
 * unread.
 */
#include "wlib/conf.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "conf_support_sas";
int g_answer = -1;  // not yet read
}  // namespace

int WLIBCConfSupportSas(void) {
  if (g_answer < 0) g_answer = WLIBCConfKeyIsYes("supportsas");
  return g_answer;
}
