// LD_PRELOAD library for the simulated appliance: every sleep returns at once, as if the time had
// passed. Timed waits for events (poll, waitpid with a timeout) are left alone.
#include <time.h>
#include <unistd.h>

namespace {
constexpr const char kWlibModule[] = "nosleep";
}  // namespace

extern "C" {

unsigned int sleep(unsigned int /*unused*/) { return 0; }

int usleep(useconds_t /*unused*/) { return 0; }

int nanosleep(const struct timespec* /*unused*/, struct timespec* /*unused*/) { return 0; }

int clock_nanosleep(clockid_t /*unused*/, int /*unused*/, const struct timespec* /*unused*/,
                    struct timespec* /*unused*/) {
  return 0;
}
}
