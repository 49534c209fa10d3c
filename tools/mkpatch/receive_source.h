// Where "receive" takes a packed patch from: a file or an http(s) URL. A source hands the shipped
// bytes in order to a sink, which checks them as they come and writes the patch; neither keeps a
// copy of the whole file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

/// What a source feeds.
class ReceiveSink {
 public:
  virtual ~ReceiveSink() = default;
  /// The next bytes of the shipped file. false (with *error naming the member and the reason)
  /// refuses the patch: the source stops at once and does not retry.
  virtual bool Take(const char* data, size_t size, std::string* error) = 0;
  /// The source starts again from the first byte (the file changed on the server between two
  /// ranges): the sink drops everything it took. false with *error when it cannot.
  virtual bool Restart(std::string* error) = 0;
  /// The most bytes the shipped file may still hold from the byte reached, as far as the signed
  /// data tells so far; UINT64_MAX while it does not tell. A source stops a server that sends more.
  virtual uint64_t MostStillExpected() const = 0;
  /// The tar's end has been taken (what may follow is only the padding of its last record).
  virtual bool Ended() const = 0;
};

/// How far a transfer is, for the progress a source shows.
struct RECEIVE_PROGRESS_OPTIONS {
  bool json = false;      // one JSON object per line on standard output
  bool terminal = false;  // a line redrawn on standard error (when it is a terminal)
};

/// How a URL is fetched.
struct RECEIVE_URL_OPTIONS {
  std::string ca_file;         // empty: the system's CA certificates; TLS is always checked
  int connect_timeout_s = 30;  // per connection attempt
  int stall_timeout_s = 60;    // no byte for this long: the connection is dropped and resumed
  int attempts = 6;            // connections in all, with back-off between them
  RECEIVE_PROGRESS_OPTIONS progress;
};

/// The source's outcome: the statuses of mkpatch (mkpatch.h): kExitOk when the sink took the whole
/// file and Ended(), kExitFailed with *error otherwise.
int ReceiveFromFile(const char* path, const RECEIVE_PROGRESS_OPTIONS& progress, ReceiveSink* sink, std::string* error);
int ReceiveFromUrl(const std::string& url, const RECEIVE_URL_OPTIONS& options, ReceiveSink* sink, std::string* error);

/// SOURCE names a URL that ReceiveFromUrl takes (http:// or https://).
bool ReceiveSourceIsUrl(const char* source);
