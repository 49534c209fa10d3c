// The parts of the URL source that are worth seeing on their own: the response heads that curl writes
// before the body, and the command line it is run with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "receive_source.h"

/// What a response head tells the source.
struct HTTP_HEAD {
  int status = 0;
  std::string reason;         // the status line's text after the code
  std::string etag;           // as sent, quotes included
  std::string last_modified;  // as sent
  std::string location;
  int64_t content_length = -1;
  int64_t range_start = -1;  // Content-Range: bytes START-END/TOTAL
  int64_t range_total = -1;  // -1 also for "/*"
};

/// Reads the heads curl writes ahead of the body ("-D -"): interim 1xx heads and the redirects curl
/// follows are passed over, the last head is the response whose body follows.
class HttpHeadReader {
 public:
  /// Takes the next bytes of curl's output; *used says how many of them belong to the heads (the rest
  /// is body). false with *error for output that is no HTTP head, or heads longer than 64 KiB.
  bool Feed(const char* data, size_t size, size_t* used, std::string* error);
  /// The head of the body has been read whole.
  bool Done() const { return done_; }
  /// The last head read (a refused redirect's, when curl stopped there).
  const HTTP_HEAD& Head() const { return head_; }

 private:
  bool TakeLine(std::string* error);

  std::string line_;
  HTTP_HEAD head_;
  bool in_head_ = false;
  bool done_ = false;
  size_t taken_ = 0;
};

/// The validator a resumed request sends in If-Range: the ETag unless it is weak, else the
/// Last-Modified date; empty when the response has neither, or one with a control character (no resume).
std::string HttpValidator(const HTTP_HEAD& head);

/// curl's arguments (argument zero included) for url from byte offset, with If-Range validator when
/// offset is not 0. The URL comes last, after "--", and is never globbed or read as an option.
std::vector<std::string> CurlArguments(const std::string& url, const RECEIVE_URL_OPTIONS& options, uint64_t offset,
                                       const std::string& validator);

/// curl's exit statuses after which a new connection may get further: a connection refused, cut or
/// stalled. Not: a certificate that does not verify, a bad CA file, a refused redirect, a bad URL.
bool CurlStatusWorthRetry(int status);
