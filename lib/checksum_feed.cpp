#include "wlib/checksum_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "wlib/proc.h"

namespace {
// Room for what a fast writer adds between two turns of the caller's loop.
constexpr int kPipeBytes = 1 << 20;
constexpr size_t kOutputMax = 256;

struct ToolStart {
  const char* program;
  int input;
  int output;
};

int RunTool(void* context) {
  const auto* t = static_cast<const ToolStart*>(context);
  if (dup2(t->input, STDIN_FILENO) < 0 || dup2(t->output, STDOUT_FILENO) < 0) return 126;
  const char* const argv[] = {"cksum", "-o", "3", nullptr};
  execv(t->program, const_cast<char* const*>(argv));
  return 127;
}

bool AllDigits(const char* text) {
  if (!*text) return false;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}
}  // namespace

namespace wlib {

ChecksumFeed::ChecksumFeed(int file, const char* program) : file_(file) {
  int ends[2];
  if (file < 0 || !program || pipe2(ends, O_CLOEXEC) != 0) {
    failed_ = true;
    return;
  }
  held_input_.Reset(ends[0]);
  to_tool_.Reset(ends[1]);
  output_.Reset(memfd_create("checksum-feed", MFD_CLOEXEC));
  // A smaller pipe only means more turns: its size is a wish.
  fcntl(to_tool_.fd, F_SETPIPE_SZ, kPipeBytes);
  if (output_.fd < 0 || fcntl(to_tool_.fd, F_SETFL, O_NONBLOCK) != 0) {
    failed_ = true;
    return;
  }
  ToolStart start{program, held_input_.fd, output_.fd};
  tool_ = Process::Call(WLIB_FORK_CLOSE_LOCKS, RunTool, &start);
  if (!tool_.started()) failed_ = true;
}

ChecksumFeed::Step ChecksumFeed::Give() {
  if (failed_) return Step::kFailed;
  struct stat st;
  if (fstat(file_, &st) != 0) {
    Fail();
    return Step::kFailed;
  }
  bool gave = false;
  while (given_ < st.st_size) {
    ssize_t n = splice(file_, &given_, to_tool_.fd, nullptr, static_cast<size_t>(st.st_size - given_),
                       SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
    if (n > 0) {
      gave = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return gave ? Step::kGave : Step::kFull;
    // The file shrank, or cannot be read this way: the feed is of no use.
    Fail();
    return Step::kFailed;
  }
  return gave ? Step::kGave : Step::kCaughtUp;
}

void ChecksumFeed::WaitForRoom(int timeout_ms) {
  if (failed_ || to_tool_.fd < 0) return;
  struct pollfd room = {to_tool_.fd, POLLOUT, 0};
  poll(&room, 1, timeout_ms);
}

Process::WaitResult ChecksumFeed::Finish(int timeout_ms) {
  if (failed_) return Process::WaitResult::kFailed;
  if (!input_ended_) {
    // A tool gone before its input ended takes nothing more in: waiting for room would never end.
    if (tool_.WaitFor(0) != Process::WaitResult::kRunning) return Fail();
    Step step = Give();
    if (step == Step::kFailed) return Process::WaitResult::kFailed;
    if (step != Step::kCaughtUp) {
      WaitForRoom(timeout_ms);
      return Process::WaitResult::kRunning;
    }
    // The tool sees the end of its input once no write end is left open.
    to_tool_.Reset();
    held_input_.Reset();
    input_ended_ = true;
  }
  Process::WaitResult state = tool_.WaitFor(timeout_ms);
  if (state == Process::WaitResult::kRunning) return state;
  if (state == Process::WaitResult::kFailed || !WIFEXITED(tool_.status()) || WEXITSTATUS(tool_.status()) != 0 ||
      !ReadResult()) {
    return Fail();
  }
  return Process::WaitResult::kEnded;
}

// The tool's one line for standard input: the checksum and the size, which must be the file's.
bool ChecksumFeed::ReadResult() {
  char text[kOutputMax + 1];
  ssize_t n = pread(output_.fd, text, kOutputMax, 0);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* p = text;
  if (!WLIBCChecksumFieldNext(&p, result_.checksum, WLIB_CKSUM_NUM_MAX) ||
      !WLIBCChecksumFieldNext(&p, result_.size, WLIB_CKSUM_NUM_MAX) || *p != '\n' || p[1] != '\0') {
    return false;
  }
  struct stat st;
  return AllDigits(result_.checksum) && AllDigits(result_.size) && fstat(file_, &st) == 0 && given_ == st.st_size &&
         strtoll(result_.size, nullptr, 10) == st.st_size;
}

Process::WaitResult ChecksumFeed::Fail() {
  failed_ = true;
  to_tool_.Reset();
  held_input_.Reset();
  tool_.Kill();
  return Process::WaitResult::kFailed;
}

}  // namespace wlib
