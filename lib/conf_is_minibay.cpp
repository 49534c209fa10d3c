/*
 * Looks up the minibay key on the first call and repeats that answer for the rest of the process,
 * even a 0 that came from a failed read.
 */
#include "wlib/conf.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "conf_is_minibay";
bool g_read = false;
int g_answer = 0;
}  // namespace

int WLIBCConfIsMinibay(void) {
  if (!g_read) {
    g_read = true;
    g_answer = WLIBCConfKeyIsYes("minibay");
  }
  return g_answer;
}
