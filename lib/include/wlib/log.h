// The one logging helper: every diagnostic goes to syslog as "<module>:<line> <text>".
#pragma once
#include <syslog.h>

void WLIBLog(int priority, const char* module, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

// Uses the kWlibModule constant that each source file declares (see error.h).
#define WLOG(priority, ...) WLIBLog((priority), kWlibModule, __LINE__, __VA_ARGS__)
#define WLOG_ERR(...) WLOG(LOG_ERR, __VA_ARGS__)
#define WLOG_INFO(...) WLOG(LOG_INFO, __VA_ARGS__)
#define WLOG_DEBUG(...) WLOG(LOG_DEBUG, __VA_ARGS__)
