// The updater's shell-command runner. Only constant command lines go through the shell; anything that
// carries outside text runs by argument vector (wlib/proc.h).
#pragma once

/// Runs cmd through /bin/sh and waits. 0 when it exited 0; -1 (and a syslog line) when it could not
/// run, exited non-zero or was ended by a signal.
int UPDTExecute(const char* cmd);
