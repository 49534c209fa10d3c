// Option parsing. -h, -b and -f finish the run inside the option loop.
#pragma once
#include "run_state.h"

enum UPDT_OPTIONS_RESULT {
  UPDT_OPTIONS_CONTINUE = 0,  // go on to the dispatch
  UPDT_OPTIONS_EXIT = 1,      // the run is over; *status holds the exit status
};

/// Parses argv into state in command-line order. Option errors write progress A -21 and give status -1.
UPDT_OPTIONS_RESULT UPDTParseOptions(int argc, char** argv, UPDT_RUN_STATE& state, int* status);

/// The banner and the nine usage lines of -h.
void UPDTPrintUsage(void);
