// Test driver for the URL source: "receive_probe URL OUT [options]" fetches URL into the file OUT
// through ReceiveFromUrl with a sink that the options shape, and exits with its status.
//   --most N       the signed data says the file holds at most N bytes (MostStillExpected)
//   --end N        the tar ends after N bytes: Ended() from there, and only zero bytes may follow
//   --refuse-at N  the sink refuses the byte at offset N, as a bad member would be refused
//   --json         progress as JSON lines on standard output (also --terminal: on standard error)
// and the receive command's own --ca-file, --connect-timeout, --stall-timeout, --attempts.
// Each restart of the sink is reported on standard error as "restart at byte N".
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "receive_source.h"
#include "receive_url_options.h"
#include "wlib/owners.h"

namespace {
constexpr int kOptMost = 0x300;
constexpr int kOptEnd = 0x301;
constexpr int kOptRefuseAt = 0x302;
constexpr int kOptJson = 0x303;
constexpr int kOptTerminal = 0x304;
constexpr uint64_t kNone = UINT64_MAX;

class FileSink : public ReceiveSink {
 public:
  FileSink(int fd, uint64_t most, uint64_t end, uint64_t refuse_at)
      : fd_(fd), most_(most), end_(end), refuse_at_(refuse_at) {}

  bool Take(const char* data, size_t size, std::string* error) override {
    for (size_t i = 0; (refuse_at_ != kNone || end_ != kNone) && i < size; ++i) {
      const uint64_t at = taken_ + i;
      if (at == refuse_at_) return Refuse("refused at byte " + std::to_string(at), error);
      if (end_ != kNone && at >= end_ && data[i] != 0) return Refuse("data after the end of the patch", error);
    }
    if (!wlib::WriteAll(fd_, data, size)) return Refuse("cannot write", error);
    taken_ += size;
    return true;
  }
  bool Restart(std::string* error) override {
    fprintf(stderr, "restart at byte %" PRIu64 "\n", taken_);
    taken_ = 0;
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) return Refuse("cannot start again", error);
    return true;
  }
  uint64_t MostStillExpected() const override { return most_ == kNone ? kNone : most_ - taken_; }
  bool Ended() const override { return end_ == kNone || taken_ >= end_; }

 private:
  static bool Refuse(const std::string& why, std::string* error) {
    *error = why;
    return false;
  }
  int fd_;
  uint64_t most_, end_, refuse_at_;
  uint64_t taken_ = 0;
};

int Usage(const std::string& why) {
  fprintf(stderr, "receive_probe: %s\nusage: receive_probe URL OUT [--most N] [--end N] [--refuse-at N] [--json]\n",
          why.c_str());
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<option> options = ReceiveUrlOptionList();
  options.insert(options.end(), {{"most", required_argument, nullptr, kOptMost},
                                 {"end", required_argument, nullptr, kOptEnd},
                                 {"refuse-at", required_argument, nullptr, kOptRefuseAt},
                                 {"json", no_argument, nullptr, kOptJson},
                                 {"terminal", no_argument, nullptr, kOptTerminal},
                                 {nullptr, 0, nullptr, 0}});
  RECEIVE_URL_OPTIONS url_options;
  uint64_t most = kNone;
  uint64_t end = kNone;
  uint64_t refuse_at = kNone;
  int c;
  while ((c = getopt_long(argc, argv, "", options.data(), nullptr)) != -1) {
    std::string error;
    switch (ReceiveUrlOption(c, optarg, &url_options, &error)) {
      case ReceiveUrlOptionResult::kTaken: continue;
      case ReceiveUrlOptionResult::kRefused: return Usage(error);
      case ReceiveUrlOptionResult::kNotOurs: break;
    }
    switch (c) {
      case kOptMost: most = strtoull(optarg, nullptr, 10); break;
      case kOptEnd: end = strtoull(optarg, nullptr, 10); break;
      case kOptRefuseAt: refuse_at = strtoull(optarg, nullptr, 10); break;
      case kOptJson: url_options.progress.json = true; break;
      case kOptTerminal: url_options.progress.terminal = true; break;
      default: return Usage("unknown option");
    }
  }
  if (argc - optind != 2) return Usage("URL and OUT needed");
  if (!ReceiveSourceIsUrl(argv[optind])) return Usage(std::string(argv[optind]) + " is not an http(s) URL");
  wlib::Fd out(open(argv[optind + 1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.fd < 0) return Usage(std::string("cannot open ") + argv[optind + 1]);
  FileSink sink(out.fd, most, end, refuse_at);
  std::string error;
  const int status = ReceiveFromUrl(argv[optind], url_options, &sink, &error);
  if (status != 0) fprintf(stderr, "receive_probe: %s\n", error.c_str());
  return status;
}
