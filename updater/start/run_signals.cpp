/*
 * Turns stop requests into a flag that the run polls, so work in progress is not interrupted.
 */
#include "run_signals.h"

#include <csignal>

namespace {
volatile sig_atomic_t g_caught = 0;

extern "C" void NoteSignal(int signo) {
  if (g_caught == 0) g_caught = signo;
}

constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};
}  // namespace

void UPDTSignalsCatch(void) {
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  // Interrupted system calls resume: the steps in progress run to their end.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // All three signals are blocked while the handler runs, so none can slip between its test and
  // its store and replace the first.
  for (int signo : kStopSignals) sigaddset(&action.sa_mask, signo);
  for (int signo : kStopSignals) sigaction(signo, &action, nullptr);
}

int UPDTSignalCaught(void) { return g_caught; }

const char* UPDTSignalName(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    default: return "signal";
  }
}
