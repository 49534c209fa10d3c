// A packed patch read from a file, in order, once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mkpatch.h"
#include "receive_source.h"
#include "wlib/owners.h"

namespace {
constexpr uint64_t kProgressStep = 16 << 20;

void Progress(const RECEIVE_PROGRESS_OPTIONS& progress, uint64_t received, uint64_t size) {
  if (!progress.json) return;
  printf("{\"received\": %llu, \"size\": %llu}\n", static_cast<unsigned long long>(received),
         static_cast<unsigned long long>(size));
  fflush(stdout);
}
}  // namespace

int ReceiveFromFile(const char* path, const RECEIVE_PROGRESS_OPTIONS& progress, ReceiveSink* sink,
                    std::string* error) {
  wlib::Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
    *error = std::string(path) + ": " + strerror(errno);
    return kExitFailed;
  }
  const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  static char buf[1 << 16];
  uint64_t received = 0;
  uint64_t next_report = kProgressStep;
  for (;;) {
    ssize_t n = read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      // A signal that cuts the receive is seen by the sink.
      if (!sink->Take(buf, 0, error)) return kExitFailed;
      continue;
    }
    if (n < 0) {
      *error = std::string(path) + ": " + strerror(errno);
      return kExitFailed;
    }
    if (n == 0) break;
    if (!sink->Take(buf, static_cast<size_t>(n), error)) return kExitFailed;
    received += static_cast<uint64_t>(n);
    if (received >= next_report) {
      Progress(progress, received, size);
      next_report = received + kProgressStep;
    }
  }
  Progress(progress, received, size);
  if (!sink->Ended()) {
    *error = std::string(path) + ": ends before the tar's end: cut short";
    return kExitFailed;
  }
  return kExitOk;
}
