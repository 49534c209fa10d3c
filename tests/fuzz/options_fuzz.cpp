// Fuzzes the option parser with whole command lines: the input is argv, one argument per NUL-ended
// piece. The steps that -f and -b start, the run lock and the progress file are stand-ins here that
// record what the parser asked for, so the properties of every outcome can be checked.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "fuzz_support.h"
#include "modes.h"
#include "patch_authenticity.h"
#include "progress.h"
#include "run_lock.h"

namespace {

struct Calls {
  int lock_taken = 0;
  int lock_refused = 0;
  int factory = 0;
  int bios = 0;
  int final_records = 0;
  char final_letter = 0;
  int final_value = 0;
  bool lock_busy = false;  // what the stand-in lock answers
  int step_status = 0;     // what the stand-in steps answer
} calls;

constexpr int kRefusedStatus = UPDT_RC_BUSY;

bool Terminated(const char* field, size_t size) { return memchr(field, '\0', size) != nullptr; }

}  // namespace

// Stand-ins for what the parser starts.
int UPDTRunLockTake(void) {
  ++calls.lock_taken;
  return calls.lock_busy ? UPDT_RC_BUSY : 0;
}
int UPDTRunLockRefuse(void) {
  ++calls.lock_refused;
  return kRefusedStatus;
}
int UPDTFactoryUpdate(void) {
  ++calls.factory;
  return calls.step_status;
}
int UPDTBiosUpdate(int /*patch_fd*/, const UPDT_MANIFEST* /*manifest*/, std::string* /*refusal*/) {
  ++calls.bios;
  return calls.step_status;
}
bool UPDTWorkingDirectoryAuthentic(UPDT_AUTHENTICITY* /*auth*/) { return true; }
void UPDTProgressFinal(char letter, int value) {
  ++calls.final_records;
  calls.final_letter = letter;
  calls.final_value = value;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  calls = Calls();
  uint8_t flags = in.Byte();
  calls.lock_busy = flags & 1;
  calls.step_status = (flags & 2) ? -1 : 0;

  std::vector<std::string> args;
  while (!in.empty() && args.size() < 64) args.push_back(in.Until('\0'));
  if (args.empty()) args.push_back("updater");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  UPDT_RUN_STATE state;
  UPDTRunStateReset(state);
  state.emmc_boot = (flags & 4) ? 1 : 0;
  // -f and -b change into their directory; the next input starts where this one did.
  static const int start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int kUntouched = 12345;
  int status = kUntouched;
  UPDT_OPTIONS_RESULT r = UPDTParseOptions(static_cast<int>(args.size()), argv.data(), state, &status);
  if (start_dir >= 0 && fchdir(start_dir) != 0) abort();

  // Every field stays a string that fits it.
  if (!Terminated(state.volume, sizeof state.volume) || !Terminated(state.language, sizeof state.language) ||
      !Terminated(state.program_path, sizeof state.program_path) ||
      !Terminated(state.recover_root, sizeof state.recover_root))
    abort();
  // An empty -l keeps the language; an empty volume is the caller's to give.
  if (state.language[0] == '\0') abort();

  const int steps = calls.factory + calls.bios;
  if (r == UPDT_OPTIONS_CONTINUE) {
    // Nothing ran and nothing was reported.
    if (status != kUntouched || steps != 0 || calls.lock_taken != 0 || calls.final_records != 0) abort();
    return 0;
  }
  if (r != UPDT_OPTIONS_EXIT || status == kUntouched) abort();
  // An option error is the one outcome with a final record, and it is always A:-21.
  const bool option_error = status == -1 && steps == 0;
  if (option_error != (calls.final_records == 1)) abort();
  if (option_error && (calls.final_letter != 'A' || calls.final_value != -21 || calls.lock_taken != 0)) abort();
  // -f and -b take the run lock first; a refused lock ends the run with its own status and no step.
  if (calls.lock_taken > 1 || steps > 1 || calls.lock_refused != (calls.lock_taken == 1 && calls.lock_busy)) abort();
  if (calls.lock_taken == 1 && calls.lock_busy && (steps != 0 || status != kRefusedStatus)) abort();
  if (steps == 1) {
    // The step's own status, the firmware's failure as 21.
    int want = calls.bios && calls.step_status != 0 ? 21 : calls.step_status;
    if (calls.lock_taken != 1 || status != want) abort();
  } else if (calls.lock_taken == 1 && !calls.lock_busy) {
    if (status != 3) abort();  // the directory could not be entered
  } else if (calls.lock_taken == 0 && !option_error && status != 0) {
    abort();  // -h
  }
  return 0;
}
