// The URL source: curl fetches, this side checks. The unit's mkpatch is linked statically and
// Debian's libcurl needs libraries Debian ships no static archives for (Kerberos' GSS-API among
// them), so the curl program runs as a child: its standard output carries the response heads and then
// the body straight into the sink, one pass, nothing kept on disk.
#include "receive_http.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "mkpatch.h"
#include "receive_progress.h"
#include "wlib/owners.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";
constexpr const char kCurl[] = "/usr/bin/curl";
constexpr int kCurlNotRun = 127;
constexpr size_t kChunk = size_t{1024} * 1024;
constexpr int kPipeBytes = 1024 * 1024;
constexpr size_t kMostCurlMessage = 4096;
constexpr int kFirstBackOffMs = 500;
constexpr int kLongestBackOffMs = 30000;

struct CurlChild {
  const char* const* argv;
  int out;
  int err;
};

int RunCurl(void* context) {
  const auto* child = static_cast<const CurlChild*>(context);
  if (dup2(child->out, STDOUT_FILENO) < 0 || dup2(child->err, STDERR_FILENO) < 0) return kCurlNotRun;
  execv(kCurl, const_cast<char* const*>(child->argv));
  return kCurlNotRun;
}

void SleepMillis(int ms) {
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::string HeadText(const HTTP_HEAD& head) {
  return std::to_string(head.status) + (head.reason.empty() ? "" : " " + head.reason);
}

// One connection's end: the file is whole, try again (after a pause, or at once from byte 0), or stop.
enum class Outcome { kDone, kRetry, kRestart, kFail };
struct Attempt {
  Outcome outcome;
  std::string error;
};

// A running curl with its output and error pipes.
struct CurlRun {
  wlib::Process process;
  wlib::Fd out;
  wlib::Fd err;
  std::string message;  // what curl wrote on standard error, bounded
};

bool StartCurl(const std::vector<std::string>& arguments, CurlRun* run) {
  std::vector<const char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& a : arguments) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  wlib::Fd out_write(out[1]);
  run->out.Reset(out[0]);
  // A larger pipe lets curl run ahead while the sink writes: fewer switches between the two. The
  // default size stays when the system allows no more.
  (void)fcntl(out[0], F_SETPIPE_SZ, kPipeBytes);
  if (pipe2(err, O_CLOEXEC) != 0) return false;
  wlib::Fd err_write(err[1]);
  run->err.Reset(err[0]);
  CurlChild child{argv.data(), out_write.fd, err_write.fd};
  // The caller's environment stays: curl takes its proxy settings from there. "-q" keeps .curlrc out.
  run->process = wlib::Process::Call(WLIB_FORK_NULL_STDIO | WLIB_FORK_CLOSE_LOCKS, RunCurl, &child);
  return run->process.started();
}

// Reads what curl says on standard error, so that it never blocks on a full pipe.
void DrainMessage(CurlRun* run) {
  char buf[512];
  const ssize_t n = read(run->err.fd, buf, sizeof buf);
  if (n <= 0) {
    run->err.Reset();
    return;
  }
  if (run->message.size() < kMostCurlMessage) run->message.append(buf, static_cast<size_t>(n));
}

// curl's error line ("curl: (60) SSL certificate problem: ...") without its prefix; the advice it
// may add below is for curl's own options. Its exit status when it said nothing.
std::string CurlMessage(const CurlRun& run, int status) {
  const size_t start = run.message.rfind("curl: (");
  if (start == std::string::npos) return "curl ended with status " + std::to_string(status);
  std::string text = run.message.substr(start + 6);
  text = text.substr(0, text.find_first_of("\r\n"));
  return text;
}

class UrlReceiver {
 public:
  UrlReceiver(const std::string& url, const RECEIVE_URL_OPTIONS& options, ReceiveSink* sink, ReceiveProgress* progress)
      : url_(url), options_(options), sink_(sink), progress_(progress) {}

  Attempt Connect();
  uint64_t offset() const { return offset_; }

 private:
  Attempt RestartFromZero();
  // Whether the body of this head may go to the sink; otherwise the attempt's end.
  bool BodyAccepted(const HTTP_HEAD& head, Attempt* end);
  bool TakeBody(const char* data, size_t size, Attempt* end);
  Attempt Ended(CurlRun* run, const HttpHeadReader& heads);

  const std::string& url_;
  const RECEIVE_URL_OPTIONS& options_;
  ReceiveSink* sink_;
  ReceiveProgress* progress_;
  uint64_t offset_ = 0;    // the bytes the sink holds
  std::string validator_;  // of the response that the sink's bytes came from
};

Attempt UrlReceiver::RestartFromZero() {
  std::string error;
  if (!sink_->Restart(&error)) return {Outcome::kFail, error};
  offset_ = 0;
  validator_.clear();
  progress_->Update(0);
  fprintf(stderr,
          "mkpatch: receive: %s: the file changed on the server while it was received; starting again "
          "from its first byte\n",
          url_.c_str());
  return {Outcome::kRestart, "the file changed on the server while it was received"};
}

bool UrlReceiver::BodyAccepted(const HTTP_HEAD& head, Attempt* end) {
  if (head.status == 200) {
    // A whole file where a range was asked for: it changed on the server, or ranges are not served.
    if (offset_ > 0 && (*end = RestartFromZero()).outcome == Outcome::kFail) return false;
    validator_ = HttpValidator(head);
    if (head.content_length >= 0) progress_->SetTotal(static_cast<uint64_t>(head.content_length));
    return true;
  }
  if (head.status == 206 && offset_ > 0) {
    if (HttpValidator(head) != validator_) {
      // A server that ignores If-Range: its bytes are of another file.
      *end = RestartFromZero();
      return false;
    }
    if (head.range_start != static_cast<int64_t>(offset_)) {
      *end = {Outcome::kFail, "the server answered a request for the bytes from " + std::to_string(offset_) +
                                  " with the bytes from " + std::to_string(head.range_start)};
      return false;
    }
    if (head.range_total >= 0) progress_->SetTotal(static_cast<uint64_t>(head.range_total));
    return true;
  }
  const std::string text = "the server answered " + HeadText(head);
  if (head.status >= 300 && head.status < 400 && !head.location.empty()) {
    *end = {Outcome::kFail, text + ", a redirect to " + head.location + ", which is not followed"};
  } else {
    // A server error may pass; a refusal (404, 403) stays.
    *end = {head.status >= 500 ? Outcome::kRetry : Outcome::kFail, text};
  }
  return false;
}

bool UrlReceiver::TakeBody(const char* data, size_t size, Attempt* end) {
  if (size == 0) return true;
  if (size > sink_->MostStillExpected()) {
    *end = {Outcome::kFail, "the server sent more than the patch holds"};
    return false;
  }
  std::string error;
  if (!sink_->Take(data, size, &error)) {
    *end = {Outcome::kFail, error};
    return false;
  }
  offset_ += size;
  progress_->Update(offset_);
  return true;
}

Attempt UrlReceiver::Ended(CurlRun* run, const HttpHeadReader& heads) {
  while (run->err.fd >= 0) DrainMessage(run);
  run->process.Wait();
  const int wait = run->process.status();
  if (!WIFEXITED(wait)) return {Outcome::kRetry, "curl was ended by signal " + std::to_string(WTERMSIG(wait))};
  const int status = WEXITSTATUS(wait);
  if (status == 0 && heads.Done()) {
    if (sink_->Ended()) return {Outcome::kDone, ""};
    return {Outcome::kFail, "the file ended at byte " + std::to_string(offset_) + ", before the patch did"};
  }
  if (status == kCurlNotRun && run->message.empty()) {
    return {Outcome::kFail, std::string("cannot run ") + kCurl + " (Debian package curl)"};
  }
  const HTTP_HEAD& head = heads.Head();
  constexpr int kCurlProtocolRefused = 1;
  if (status == kCurlProtocolRefused && !heads.Done() && head.status >= 300 && head.status < 400) {
    return {Outcome::kFail, "the server redirected to " + head.location +
                                ", which is not followed: a redirect is followed only to https (" +
                                CurlMessage(*run, status) + ")"};
  }
  return {CurlStatusWorthRetry(status) ? Outcome::kRetry : Outcome::kFail, CurlMessage(*run, status)};
}

Attempt UrlReceiver::Connect() {
  // Without a validator a resumed range could splice two files: start again instead.
  if (offset_ > 0 && validator_.empty()) {
    Attempt restart = RestartFromZero();
    if (restart.outcome == Outcome::kFail) return restart;
  }
  CurlRun run;
  if (!StartCurl(CurlArguments(url_, options_, offset_, validator_), &run)) {
    return {Outcome::kFail, std::string("cannot start ") + kCurl + ": " + strerror(errno)};
  }
  HttpHeadReader heads;
  Attempt end{Outcome::kFail, ""};
  std::vector<char> buf(kChunk);
  // curl keeps its own timeouts; this only guards against a curl that hangs past them.
  const int guard_ms = (options_.connect_timeout_s + options_.stall_timeout_s + 10) * 1000;
  while (run.out.fd >= 0) {
    struct pollfd fds[2] = {{run.out.fd, POLLIN, 0}, {run.err.fd, POLLIN, 0}};
    const int ready = poll(fds, run.err.fd >= 0 ? 2 : 1, guard_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {Outcome::kRetry, "no answer for " + std::to_string(guard_ms / 1000) + " s"};
    if (run.err.fd >= 0 && fds[1].revents != 0) DrainMessage(&run);
    if (fds[0].revents == 0) continue;
    const ssize_t n = read(run.out.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t used = 0;
    std::string error;
    const bool had_head = heads.Done();
    if (!had_head && !heads.Feed(buf.data(), static_cast<size_t>(n), &used, &error)) return {Outcome::kFail, error};
    if (!had_head && heads.Done() && !BodyAccepted(heads.Head(), &end)) return end;
    if (!TakeBody(buf.data() + used, static_cast<size_t>(n) - used, &end)) return end;
  }
  run.out.Reset();
  return Ended(&run, heads);
}
}  // namespace

std::vector<std::string> CurlArguments(const std::string& url, const RECEIVE_URL_OPTIONS& options, uint64_t offset,
                                       const std::string& validator) {
  std::vector<std::string> args = {kCurl,
                                   "-q",  // first: no .curlrc
                                   "--silent",
                                   "--show-error",
                                   "--globoff",
                                   "--proto",
                                   "=http,https",
                                   "--location",
                                   "--proto-redir",
                                   "=https",
                                   "--max-redirs",
                                   "5",
                                   "--suppress-connect-headers",
                                   "--connect-timeout",
                                   std::to_string(options.connect_timeout_s),
                                   "--speed-limit",
                                   "1",
                                   "--speed-time",
                                   std::to_string(options.stall_timeout_s),
                                   "--dump-header",
                                   "-",
                                   "--output",
                                   "-"};
  if (!options.ca_file.empty()) {
    args.push_back("--cacert");
    args.push_back(options.ca_file);
  }
  if (offset > 0) {
    args.push_back("--range");
    args.push_back(std::to_string(offset) + "-");
    args.push_back("--header");
    args.push_back("If-Range: " + validator);
  }
  args.push_back("--");
  args.push_back(url);
  return args;
}

bool CurlStatusWorthRetry(int status) {
  // 5, 6, 7: no proxy, host or connection; 18: cut short; 28: timed out or stalled; 35: TLS handshake
  // cut; 52: nothing answered; 55, 56: sending or receiving failed; 16, 92: an HTTP/2 stream failed.
  constexpr int kWorthRetry[] = {5, 6, 7, 16, 18, 28, 35, 52, 55, 56, 92};
  return std::find(std::begin(kWorthRetry), std::end(kWorthRetry), status) != std::end(kWorthRetry);
}

bool ReceiveSourceIsUrl(const char* source) {
  return source && (strncasecmp(source, "http://", 7) == 0 || strncasecmp(source, "https://", 8) == 0);
}

int ReceiveFromUrl(const std::string& url, const RECEIVE_URL_OPTIONS& options, ReceiveSink* sink, std::string* error) {
  ReceiveProgress progress(options.progress);
  UrlReceiver receiver(url, options, sink, &progress);
  const int connections = std::max(options.attempts, 1);
  int back_off_ms = kFirstBackOffMs;
  Attempt last{Outcome::kRetry, ""};
  for (int connection = 1; connection <= connections; ++connection) {
    if (last.outcome == Outcome::kRetry && connection > 1) {
      SleepMillis(back_off_ms);
      back_off_ms = std::min(back_off_ms * 2, kLongestBackOffMs);
    }
    last = receiver.Connect();
    if (last.outcome == Outcome::kDone || last.outcome == Outcome::kFail) break;
    // The operator learns of every connection that did not finish the file, and why.
    if (last.outcome == Outcome::kRetry && connection < connections) {
      fprintf(stderr, "mkpatch: receive: %s: %s; trying again (connection %d of %d)\n", url.c_str(), last.error.c_str(),
              connection + 1, connections);
    }
  }
  progress.Finish(receiver.offset());
  if (last.outcome == Outcome::kDone) return kExitOk;
  *error = url + ": " + last.error;
  if (last.outcome != Outcome::kFail) *error += " (gave up after " + std::to_string(connections) + " connections)";
  return kExitFailed;
}
