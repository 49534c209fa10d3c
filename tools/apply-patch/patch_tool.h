// The unit's own patch tool, run by the update service: what it says goes on to the service's
// standard error (the journal), and its last line is kept as the reason the operator reads.
#pragma once
#include <string>
#include <vector>

/// Runs tool with args (argument zero is tool) and waits. Its standard output and error are copied to
/// ours; *last_line gets the last line it wrote that is not empty. The exit status 0..255, or -1 when
/// it could not be started or was ended by a signal.
int RunPatchTool(const std::string& tool, const std::vector<std::string>& args, std::string* last_line);

/// Until the exec into the updater, a TERM, HUP or INT is noted (and passed on to a running tool)
/// instead of ending the service without its reports; the exec gives the updater its own handling.
void ServiceCatchStops();

/// A TERM, HUP or INT came since ServiceCatchStops.
bool ServiceStopAsked();
