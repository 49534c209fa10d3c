// How far a received patch is: a line redrawn on a terminal (standard error), or one JSON object per
// line on standard output for a program that watches. Shared by the file and the URL source.
#pragma once
#include <cstdint>
#include <string>

#include "receive_source.h"

class ReceiveProgress {
 public:
  explicit ReceiveProgress(const RECEIVE_PROGRESS_OPTIONS& options);
  ReceiveProgress(const ReceiveProgress&) = delete;
  ReceiveProgress& operator=(const ReceiveProgress&) = delete;

  /// The shipped file's whole size, once a response tells it.
  void SetTotal(uint64_t total) { total_ = total; }
  /// received: the bytes the sink holds (back to 0 after a restart). Shown at most twice a second.
  void Update(uint64_t received);
  /// The last line, whatever the outcome; the terminal line is ended.
  void Finish(uint64_t received);

  /// The JSON line for these figures (total 0: unknown); final adds "final":true.
  static std::string JsonLine(uint64_t received, uint64_t total, uint64_t rate, bool final);
  /// The terminal line: "received 12.0 MiB of 48.0 MiB (25 %), 4.0 MiB/s, 0:09 left".
  static std::string TerminalLine(uint64_t received, uint64_t total, uint64_t rate);

 private:
  void Show(uint64_t received, bool final);
  uint64_t Rate(uint64_t received, int64_t now_ms) const;

  bool json_;
  bool terminal_;
  uint64_t total_ = 0;
  int64_t start_ms_;
  uint64_t start_bytes_ = 0;
  uint64_t last_received_ = 0;
  int64_t shown_ms_ = -1;
  size_t drawn_width_ = 0;
};
