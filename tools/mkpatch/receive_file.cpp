// A packed patch read from a file, in order, once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mkpatch.h"
#include "receive_progress.h"
#include "receive_source.h"
#include "wlib/owners.h"

// Feeds the file to the sink in pieces of up to 64 KiB and leaves judging the content to it;
// reaching end of file is success only if the sink has seen the patch's end too.
int ReceiveFromFile(const char* path, const RECEIVE_PROGRESS_OPTIONS& progress, ReceiveSink* sink, std::string* error) {
  wlib::Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
    *error = std::string(path) + ": " + strerror(errno);
    return kExitFailed;
  }
  ReceiveProgress shown(progress);
  // Only a regular file's st_size foretells the byte count; for a pipe or device the total stays
  // unset.
  if (S_ISREG(st.st_mode)) shown.SetTotal(static_cast<uint64_t>(st.st_size));
  static char buf[1 << 16];
  uint64_t received = 0;
  for (;;) {
    ssize_t n = read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      // A signal that cuts the receive is seen by the sink.
      if (!sink->Take(buf, 0, error)) {
        shown.Finish(received);
        return kExitFailed;
      }
      continue;
    }
    if (n < 0) {
      *error = std::string(path) + ": " + strerror(errno);
      shown.Finish(received);
      return kExitFailed;
    }
    if (n == 0) break;
    if (!sink->Take(buf, static_cast<size_t>(n), error)) {
      shown.Finish(received);
      return kExitFailed;
    }
    // Counted after the sink took the piece, so a refused one is missing from the final figure.
    received += static_cast<uint64_t>(n);
    shown.Update(received);
  }
  shown.Finish(received);
  // A read of 0 says only that input ran out, not that the patch is whole.
  if (!sink->Ended()) {
    *error = std::string(path) + ": ends before the tar's end: cut short";
    return kExitFailed;
  }
  return kExitOk;
}
