#include "wlib/log.h"

#include <cstdarg>
#include <cstdio>

// NOLINTNEXTLINE(cert-dcl50-cpp): the library's printf-like C interface.
void WLIBLog(int priority, const char* module, int line, const char* fmt, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  syslog(priority, "%s:%d %s", module, line, text);
}
