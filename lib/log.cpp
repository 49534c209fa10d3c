/*
 * Formats printf-style messages into a stack buffer and hands them to syslog; the three entry
 * points differ only in the prefix before the text.
 */
#include "wlib/log.h"

#include <cstdarg>
#include <cstdio>

namespace {
// vsnprintf cuts longer messages to 2047 characters plus the NUL.
constexpr size_t kTextSize = 2048;
}

// NOLINTNEXTLINE(cert-dcl50-cpp): the library's printf-like C interface.
void WLIBLog(int priority, const char* module, int line, const char* fmt, ...) {
  char text[kTextSize];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // The finished text is passed through %s, so a percent sign in it is not read as a format again.
  syslog(priority, "%s:%d %s", module, line, text);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): the library's printf-like C interface.
void WLIBLogNamed(int priority, const char* module, const char* name, int line, const char* fmt, ...) {
  char text[kTextSize];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (module) {
    syslog(priority, "%s:%d %s(%d)%s", module, line, name, line, text);
  } else {
    syslog(priority, "%s(%d)%s", name, line, text);
  }
}

// NOLINTNEXTLINE(cert-dcl50-cpp): the library's printf-like C interface.
void WLIBLogBare(int priority, const char* fmt, ...) {
  char text[kTextSize];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  syslog(priority, "%s", text);
}
