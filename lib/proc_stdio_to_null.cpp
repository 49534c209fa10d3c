/*
 * Points standard input, output and error at /dev/null, or returns -1 with them untouched when it
 * cannot be opened.
 */
#include <fcntl.h>
#include <unistd.h>

#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "proc_stdio_to_null";
}

int WLIBCProcStdioToNull(void) {
  int fd = open("/dev/null", O_RDWR);
  if (fd < 0) return -1;
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    if (fd != target) dup2(fd, target);
  }
  // A number from 0 to 2 is itself one of the targets.
  if (fd > STDERR_FILENO) close(fd);
  return 0;
}
