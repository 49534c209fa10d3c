#include "patch_tool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "wlib/owners.h"

namespace {
volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_stop_signal = 0;

// A stop reaches the service alone; the tool it waits for must end too, rather than be killed later.
void PassOn(int signal_number) {
  g_stop_signal = signal_number;
  if (g_child > 0) kill(static_cast<pid_t>(g_child), signal_number);
}

// The last line that is not empty, of at most a few hundred bytes: the reason a tool ends with.
void KeepLastLine(const char* data, size_t size, std::string* line, std::string* last_line) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      if (!line->empty()) *last_line = *line;
      line->clear();
    } else if (line->size() < 512) {
      *line += data[i];
    }
  }
}

void HandleStops(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) sigaction(signal_number, &action, nullptr);
}
}  // namespace

void ServiceCatchStops() { HandleStops(PassOn); }

bool ServiceStopAsked() { return g_stop_signal != 0; }

int RunPatchTool(const std::string& tool, const std::vector<std::string>& args, std::string* last_line) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  wlib::Fd read_end(ends[0]);
  wlib::Fd write_end(ends[1]);
  std::vector<const char*> argv;
  argv.push_back(tool.c_str());
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // The tool ends as a stop tells it, not as this service catches it.
    HandleStops(SIG_DFL);
    if (dup2(write_end.fd, STDOUT_FILENO) < 0 || dup2(write_end.fd, STDERR_FILENO) < 0) _exit(127);
    execv(tool.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  g_child = child;
  if (g_stop_signal != 0) kill(child, g_stop_signal);
  write_end.Reset();
  std::string line;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(read_end.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    wlib::WriteAll(STDERR_FILENO, buffer, static_cast<size_t>(n));
    KeepLastLine(buffer, static_cast<size_t>(n), &line, last_line);
  }
  if (!line.empty()) *last_line = line;
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  g_child = 0;
  if (reaped != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
