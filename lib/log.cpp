#include "wlib/log.h"

#include <cstdarg>
#include <cstdio>

void WLIBLog(int priority, const char* module, int line, const char* fmt, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  syslog(priority, "%s:%d %s", module, line, text);
}
