#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wlib/error.h"
#include "wlib_internal.h"

namespace {
constexpr const char kWlibModule[] = "error_log_set";

// Writes both pieces in full; the first writev normally appends the whole line at once.
bool WriteAll(int fd, struct iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}
}  // namespace

int WLIBCErrorLogSet(const char* path, const char* text) {
  if (!path || !text) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  wlib::Fd file(open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (file.fd < 0) {
    return WLIB_FAIL(WLIB_ERR_OPEN, -1);
  }
  char newline[] = "\n";
  struct iovec iov[2] = {{const_cast<char*>(text), strlen(text)}, {newline, 1}};
  if (!WriteAll(file.fd, iov, 2)) {
    return WLIB_FAIL(WLIB_ERR_WRITE, -1);
  }
  // The line is written; a failing sync or close is not reported.
  fsync(file.fd);
  return 0;
}
