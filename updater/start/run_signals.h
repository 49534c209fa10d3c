// The signals that ask a run to stop: TERM (an init system's stop), HUP (a closed terminal) and INT
// (Ctrl-C). They never cut a step short: the handler only notes the first one, and the run looks at it
// at its safe points, then ends through its failure path.
#pragma once

#include "result_codes.h"

/// Catches TERM, HUP and INT for the rest of the process.
void UPDTSignalsCatch(void);

/// The first of those signals caught so far, or 0. Later ones change nothing: a run that is ending
/// goes on to its end.
int UPDTSignalCaught(void);

/// "SIGTERM", "SIGHUP", "SIGINT", or "signal" for any other number.
const char* UPDTSignalName(int signo);
