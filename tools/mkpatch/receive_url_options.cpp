/*
 * Supplies the getopt_long entries for the URL source and turns each value that comes back into a
 * field of RECEIVE_URL_OPTIONS. The numeric options share one bounded parser, which writes its
 * target only after every check has passed. An option code from another list is handed back
 * untouched, so the caller can go on to its own options.
 */
#include "receive_url_options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";

// A whole number in [low, high] written in digits alone.
bool ParseBounded(const char* name, const char* text, long low, long high, int* value, std::string* error) {
  char* end = nullptr;
  errno = 0;
  // strtol would skip blanks and take a sign, so the first character must be a digit; otherwise
  // end stays null and the next test refuses. "12x" leaves end at the x, and an overflow sets
  // errno.
  const long n = text && *text >= '0' && *text <= '9' ? strtol(text, &end, 10) : -1;
  if (!end || *end != '\0' || errno != 0 || n < low || n > high) {
    *error = std::string(name) + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
             ", not \"" + (text ? text : "") + "\"";
    return false;
  }
  *value = static_cast<int>(n);
  return true;
}
}  // namespace

std::vector<option> ReceiveUrlOptionList() {
  return {{"ca-file", required_argument, nullptr, kOptReceiveCaFile},
          {"connect-timeout", required_argument, nullptr, kOptReceiveConnectTimeout},
          {"stall-timeout", required_argument, nullptr, kOptReceiveStallTimeout},
          {"attempts", required_argument, nullptr, kOptReceiveAttempts}};
}

ReceiveUrlOptionResult ReceiveUrlOption(int c, const char* arg, RECEIVE_URL_OPTIONS* options, std::string* error) {
  constexpr long kMostSeconds = 3600;
  bool ok = true;
  switch (c) {
    case kOptReceiveCaFile:
      // An empty value is refused as well as an absent one.
      ok = arg && *arg;
      if (ok) {
        options->ca_file = arg;
      } else {
        *error = "--ca-file needs a file name";
      }
      break;
    case kOptReceiveConnectTimeout:
      ok = ParseBounded("--connect-timeout", arg, 1, kMostSeconds, &options->connect_timeout_s, error);
      break;
    case kOptReceiveStallTimeout:
      ok = ParseBounded("--stall-timeout", arg, 1, kMostSeconds, &options->stall_timeout_s, error);
      break;
    case kOptReceiveAttempts: ok = ParseBounded("--attempts", arg, 1, 100, &options->attempts, error); break;
    default: return ReceiveUrlOptionResult::kNotOurs;
  }
  return ok ? ReceiveUrlOptionResult::kTaken : ReceiveUrlOptionResult::kRefused;
}
