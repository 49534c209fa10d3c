/*
 * Turns byte counts into progress output, at a limited pace. Update notes the count, moves the
 * rate's start when the count falls back, and calls Show if the last line is old enough; Finish
 * calls Show regardless. Show works out one rate and gives it to JsonLine, TerminalLine or both,
 * as the options ask.
 */
#include "receive_progress.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "wlib/owners.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";
constexpr int64_t kShowEveryMs = 500;

std::string Size(uint64_t bytes) {
  char text[32];
  if (bytes < uint64_t{1024} * 1024) {
    snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else {
    snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
  }
  return text;
}

std::string Duration(uint64_t seconds) {
  char text[32];
  if (seconds >= 3600) {
    // 3725 seconds give "1:02:05"; 75 seconds give "1:15" in the branch below.
    snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, seconds / 3600, seconds / 60 % 60,
             seconds % 60);
  } else {
    snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, seconds / 60, seconds % 60);
  }
  return text;
}
}  // namespace

ReceiveProgress::ReceiveProgress(const RECEIVE_PROGRESS_OPTIONS& options)
    : json_(options.json),
      // Redrawing in place means nothing in a log file or a pipe.
      terminal_(options.terminal && isatty(STDERR_FILENO) == 1),
      start_ms_(wlib::MonotonicMillis()) {}

std::string ReceiveProgress::JsonLine(uint64_t received, uint64_t total, uint64_t rate, bool final) {
  char text[160];
  char total_text[24] = "null";
  if (total > 0) snprintf(total_text, sizeof total_text, "%" PRIu64, total);
  // Three numbers of 20 digits and the fixed text come to 103 characters, so text cannot be cut.
  // An unknown total is the bare JSON word null.
  snprintf(text, sizeof text, "{\"received\":%" PRIu64 ",\"total\":%s,\"rate\":%" PRIu64 "%s}", received, total_text,
           rate, final ? ",\"final\":true" : "");
  return text;
}

std::string ReceiveProgress::TerminalLine(uint64_t received, uint64_t total, uint64_t rate) {
  std::string line = "received " + Size(received);
  if (total > 0) {
    line += " of " + Size(total);
    line += " (" + std::to_string(received >= total ? 100 : received * 100 / total) + " %)";
  }
  line += ", " + Size(rate) + "/s";
  // Rounded up, so that time is left until the last byte: 36 MiB at 4 MiB/s is 0:09, one byte more
  // 0:10. A rate of 0 shows no time and is never divided by.
  if (total > received && rate > 0) line += ", " + Duration((total - received + rate - 1) / rate) + " left";
  return line;
}

uint64_t ReceiveProgress::Rate(uint64_t received, int64_t now_ms) const {
  const int64_t elapsed = now_ms - start_ms_;
  // No time gone gives 0 instead of a division by zero. Otherwise 6000000 bytes in 1500 ms give
  // 4000000 a second.
  if (elapsed <= 0 || received < start_bytes_) return 0;
  return (received - start_bytes_) * 1000 / static_cast<uint64_t>(elapsed);
}

void ReceiveProgress::Update(uint64_t received) {
  if (received < last_received_) {
    // A restart from the first byte: the rate counts from there.
    start_ms_ = wlib::MonotonicMillis();
    start_bytes_ = 0;
  }
  last_received_ = received;
  if (!json_ && !terminal_) return;
  const int64_t now = wlib::MonotonicMillis();
  // shown_ms_ is -1 until the first line, which therefore does not wait.
  if (shown_ms_ >= 0 && now - shown_ms_ < kShowEveryMs) return;
  shown_ms_ = now;
  Show(received, false);
}

void ReceiveProgress::Finish(uint64_t received) {
  last_received_ = received;
  Show(received, true);
}

void ReceiveProgress::Show(uint64_t received, bool final) {
  const uint64_t rate = Rate(received, wlib::MonotonicMillis());
  if (json_) {
    printf("%s\n", JsonLine(received, total_, rate, final).c_str());
    fflush(stdout);
  }
  if (terminal_) {
    const std::string line = TerminalLine(received, total_, rate);
    // Blanks over what a longer line before left.
    const size_t pad = drawn_width_ > line.size() ? drawn_width_ - line.size() : 0;
    fprintf(stderr, "\r%s%*s%s", line.c_str(), static_cast<int>(pad), "", final ? "\n" : "");
    fflush(stderr);
    drawn_width_ = line.size();
  }
}
