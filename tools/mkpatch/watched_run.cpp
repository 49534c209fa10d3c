#include "watched_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wlib/owners.h"
#include "wlib/proc.h"

namespace {

constexpr int kPeriodMs = 1000;
constexpr int kLinePeriods = 5;  // without a terminal, a line every five seconds

volatile sig_atomic_t g_signal = 0;
volatile pid_t g_parent = 0;
volatile pid_t g_child = 0;

void OnInterrupt(int sig) {
  if (g_signal == 0) g_signal = sig;
  // A child forked but not yet running its program has this handler too: it must not kill anything.
  if (getpid() == g_parent && g_child > 0) kill(g_child, SIGTERM);
}

struct Watch {
  const WatchedWork* work;
  pid_t pid;
  bool terminal;
  bool drawn = false;
};

// What the child has read so far (its rchar), or -1.
long long BytesRead(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/io";
  wlib::File io(fopen(path.c_str(), "re"));
  long long read = -1;
  char line[128];
  while (io.f && fgets(line, sizeof line, io.f)) {
    if (strncmp(line, "rchar: ", 7) == 0) {
      char* end = nullptr;
      read = strtoll(line + 7, &end, 10);
      if (end == line + 7) read = -1;
      break;
    }
  }
  return read;
}

void ShowProgress(int periods, void* context) {
  auto* w = static_cast<Watch*>(context);
  if (!w->terminal && periods % kLinePeriods != 0) return;
  long long read = BytesRead(w->pid);
  if (read < 0) return;
  const long long total = w->work->total_bytes;
  if (read > total) read = total;  // the program's own files count too
  constexpr long long kMib = 1 << 20;
  fprintf(stderr, "%smkpatch build: %s: %lld of %lld MiB read (%lld %%)%s", w->terminal ? "\r" : "", w->work->what,
          read / kMib, (total + kMib - 1) / kMib, read * 100 / total, w->terminal ? "\033[K" : "\n");
  fflush(stderr);
  w->drawn = true;
}

}  // namespace

void MkpatchCatchInterrupts() {
  g_parent = getpid();
  struct sigaction sa = {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

int MkpatchInterruption() { return g_signal; }

void MkpatchEndByInterruption() {
  const int sig = g_signal;
  (void)signal(sig, SIG_DFL);
  (void)raise(sig);
  _exit(128 + sig);
}

bool MkpatchRunWatched(const char* path, const char* const argv[], const char* out_path, const WatchedWork& work) {
  if (g_signal != 0) return false;
  const wlib::ExecOutput out{out_path, WLIB_EXEC_OUT_EXCL};
  wlib::Process child = wlib::Process::Exec(path, argv, 0, out_path ? &out : nullptr, 255);
  if (!child.started()) return false;
  g_child = child.pid();
  // A signal that came between the check above and the child's id being known stops it now.
  if (g_signal != 0) kill(child.pid(), SIGTERM);
  Watch watch{&work, child.pid(), isatty(STDERR_FILENO) == 1};
  const bool shown = work.show && work.total_bytes > 0;
  const wlib::Process::WaitResult ended = child.WaitWatched(shown ? kPeriodMs : 0, ShowProgress, &watch);
  g_child = 0;
  if (watch.drawn && watch.terminal) (void)fputc('\n', stderr);
  return ended == wlib::Process::WaitResult::kEnded && WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0 &&
         g_signal == 0;
}
