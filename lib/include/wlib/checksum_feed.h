// The checksum tool run over a file while another process still writes it: the tool reads the file's
// bytes on its standard input as they are written, so that its result is ready soon after the writer
// ends instead of costing a whole second reading of the file afterwards.
//
// The bytes go from the file's pages to the tool through a pipe (splice), without a copy in this
// process; the caller drives the feed between its own waits. The tool stays the reference for the
// checksum: the result is its own output, "CHECKSUM SIZE" for standard input. Whatever goes wrong (no
// pipe, the tool fails or prints something else, the size differs) leaves the feed without a result,
// and the caller runs the tool on the finished file as before.
#pragma once

#include <sys/types.h>

#include "wlib/checksum.h"
#include "wlib/owners.h"

namespace wlib {

class ChecksumFeed {
 public:
  enum class Step { kGave, kCaughtUp, kFull, kFailed };

  /// Starts program ("PROGRAM -o 3", reading standard input) for the file open as file, which the
  /// writer fills from offset 0 on and only appends to. A feed that cannot start gives no result.
  ChecksumFeed(int file, const char* program = WLIB_CKSUM_PROGRAM);
  ~ChecksumFeed() = default;
  ChecksumFeed(const ChecksumFeed&) = delete;
  ChecksumFeed& operator=(const ChecksumFeed&) = delete;

  /// Hands the tool what the file holds beyond what it has had, without blocking: kGave when some
  /// went, kCaughtUp when the tool has had all the file holds, kFull when the tool has not taken in
  /// what it had (WaitForRoom then), kFailed when the feed gave up.
  Step Give();

  /// Waits at most timeout_ms for the tool to take in some of what it was given.
  void WaitForRoom(int timeout_ms);

  /// Once the writer has ended: gives the rest, ends the tool's input and waits at most timeout_ms
  /// for its result. kRunning until it is there; kEnded with the result (result()); kFailed.
  Process::WaitResult Finish(int timeout_ms);

  /// The tool's checksum and size for the whole file once Finish ended; null when the feed failed.
  const WLIB_CKSUM_KNOWN* result() const { return failed_ || !input_ended_ ? nullptr : &result_; }

 private:
  /// Ends the tool now; the feed gives no result.
  Process::WaitResult Fail();
  bool ReadResult();

  int file_;
  loff_t given_ = 0;
  Fd to_tool_;     // the pipe's end this process writes
  Fd held_input_;  // the tool's end, held so that a tool gone early never makes the pipe raise SIGPIPE
  Fd output_;      // the tool's standard output
  Process tool_;
  bool failed_ = false;
  bool input_ended_ = false;
  WLIB_CKSUM_KNOWN result_ = {};
};

}  // namespace wlib
