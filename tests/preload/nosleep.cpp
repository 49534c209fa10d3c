// LD_PRELOAD library for the simulated appliance: every sleep returns at once, as if the time had
// passed. Timed waits for events (poll, waitpid with a timeout) are left alone.
#include <time.h>
#include <unistd.h>

namespace {
constexpr const char kWlibModule[] = "nosleep";
}  // namespace

extern "C" {

unsigned int sleep(unsigned int) { return 0; }

int usleep(useconds_t) { return 0; }

int nanosleep(const struct timespec*, struct timespec*) { return 0; }

int clock_nanosleep(clockid_t, int, const struct timespec*, struct timespec*) { return 0; }
}
