// The one logging helper: every diagnostic goes to syslog as "<module>:<line> <text>"; a few boot-media
// messages carry an operation's name and line instead, or stand alone.
#pragma once
#include <syslog.h>

void WLIBLog(int priority, const char* module, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

/// "<module>:<line> <name>(<line>)<text>", or "<name>(<line>)<text>" when module is null. The text
/// follows the parenthesis as it is given: most of these messages start it with ": ".
void WLIBLogNamed(int priority, const char* module, const char* name, int line, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

/// The text alone.
void WLIBLogBare(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Uses the kWlibModule constant that each source file declares (see error.h).
#define WLOG(priority, ...) WLIBLog((priority), kWlibModule, __LINE__, __VA_ARGS__)
#define WLOG_ERR(...) WLOG(LOG_ERR, __VA_ARGS__)
#define WLOG_INFO(...) WLOG(LOG_INFO, __VA_ARGS__)
#define WLOG_DEBUG(...) WLOG(LOG_DEBUG, __VA_ARGS__)
// "<module>:<line> <name>(<line>)..." for an operation's messages logged by the program.
#define WLOG_NAMED_ERR(name, ...) WLIBLogNamed(LOG_ERR, kWlibModule, (name), __LINE__, __VA_ARGS__)
// "<name>(<line>)..." and the bare text, for the boot media's own messages.
#define WLOG_OP_ERR(name, ...) WLIBLogNamed(LOG_ERR, nullptr, (name), __LINE__, __VA_ARGS__)
#define WLOG_BARE_ERR(...) WLIBLogBare(LOG_ERR, __VA_ARGS__)
