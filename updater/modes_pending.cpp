// Run modes whose work is not part of this build yet: each says so and fails.
#include "modes.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";

[[maybe_unused]] int NotAvailable(const char* mode) {
  WLOG_ERR("%s is not available in this build", mode);
  return -1;
}
}  // namespace

