// What the operator reads when the update service ends before the patch's updater runs: the reason on
// standard error (the journal), the final progress record A:-<status>, the update-log line and the
// reason as the message file's extramsg, so that nothing of a last run stands as this one's.
#pragma once
#include <string>

/// Prints "apply-patch: <line>" on standard error.
void ServiceSay(const std::string& line);

/// Ends the service: says why, writes the reports with the operator's message and returns the exit
/// status (255 for UPDT_RC_OPTION, as the updater's own option errors).
int ServiceFail(int status, const std::string& why, const std::string& message);
