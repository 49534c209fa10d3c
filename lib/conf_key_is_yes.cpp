#include <strings.h>

#include "wlib/conf.h"
#include "wlib/keyvalue.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "conf_key_is_yes";
}

// The same test on any key=value file; the public form reads the system information file.
int WLIBCConfKeyIsYesAt(const char* path, const char* key) {
  if (!key) return 0;
  char value[5] = {0};
  // A failure, including a value of more than four characters, counts as "no".
  if (WLIBCFileGetKeyValue(path, key, value, sizeof value, 0) < 0) return 0;
  return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

int WLIBCConfKeyIsYes(const char* key) { return WLIBCConfKeyIsYesAt(WLIB_PLIMINFO_PATH, key); }
