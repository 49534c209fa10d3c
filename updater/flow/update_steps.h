// The update as a table of steps, run in order by the flow's runner (update_flow.cpp).
#pragma once

#include <cstddef>

#include "update_context.h"

struct UPDT_UPDATE_STEP {
  const char* name;
  char letter;                             // the progress letter from this step on; 0: unchanged
  bool safe_point;                         // a stop caught so far ends the run before this step
  bool boot_media;                         // skipped when the patch says "noflashupdate"
  bool (*run)(UPDT_UPDATE_CONTEXT& ctx);   // false with ctx.status set
  void (*undo)(UPDT_UPDATE_CONTEXT& ctx);  // what a stop right after this step takes back first; may be null
};

/// The steps of one update, in their order.
extern const UPDT_UPDATE_STEP kUPDTUpdateSteps[];
extern const size_t kUPDTUpdateStepCount;

/// A stop caught so far: logged, and the run's status becomes UPDT_RC_SIGNAL. False when none was.
bool UPDTStopCaught(UPDT_UPDATE_CONTEXT& ctx);

/// Archives staged for a boot that will not use them: what was moved out of the patch goes back.
void UPDTUnstage(UPDT_UPDATE_CONTEXT& ctx);
