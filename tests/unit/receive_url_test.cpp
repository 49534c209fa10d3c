// The URL source's parts: the response heads curl writes, the validator of a resumed request, curl's
// command line, the receive command's URL options and the progress lines. The transfers themselves run
// against a real nginx in the system tests.
#include <gtest/gtest.h>

#include <string>

#include "receive_http.h"
#include "receive_progress.h"
#include "receive_url_options.h"

namespace {

// Each output goes through a new reader twice, and both passes must give the same head and body.
// Numeric fields expect -1 where the head carries no such value: "bytes 10-19/20" gives start 10
// and total 20 but leaves the length at -1, and a total of "*" stays -1 too.
TEST(HttpHeadReader, FindsTheHeadOfTheBody) {
  struct Case {
    std::string output;  // curl's standard output: heads, then body
    int status;
    std::string body, etag, location;
    int64_t length, range_start, range_total;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nETag: \"5-4\"\r\n\r\nbody", 200, "body", "\"5-4\"", "", 4, -1, -1},
      // interim heads and a redirect curl follows are passed over
      {"HTTP/1.1 103 Early Hints\r\nLink: <a>\r\n\r\nHTTP/1.1 302 Found\r\nlocation: https://b/x\r\n\r\n"
       "HTTP/2 206 \r\ncontent-range: bytes 10-19/20\r\n\r\n0123456789",
       206, "0123456789", "", "", -1, 10, 20},
      // an unknown total, and a body that looks like a head
      {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/*\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 206,
       "HTTP/1.1 200 OK\r\n\r\n", "", "", -1, 5, -1},
      // 304 has no body to follow even with a Location
      {"HTTP/1.1 304 Not Modified\r\nLocation: /y\r\n\r\n", 304, "", "", "/y", -1, -1, -1},
      {"HTTP/1.0 404 Not Found\n\nmissing", 404, "missing", "", "", -1, -1, -1},
  };
  for (const auto& c : cases) {
    // Byte by byte as well as at once: a pipe splits the output anywhere.
    for (size_t step : {c.output.size(), size_t{1}}) {
      // The reader keeps its parsing state between Feed calls, so each pass needs its own.
      HttpHeadReader reader;
      std::string body;
      std::string error;
      for (size_t at = 0; at < c.output.size(); at += step) {
        const size_t n = std::min(step, c.output.size() - at);
        size_t used = 0;
        // Once the head is complete, Feed is not called again and all later bytes are body.
        if (reader.Done()) {
          body.append(c.output, at, n);
          continue;
        }
        ASSERT_TRUE(reader.Feed(c.output.data() + at, n, &used, &error)) << c.output << ": " << error;
        // Feed sets used to the bytes it took as head, and the rest of the chunk is already body.
        // In the first case, fed at once, the head takes 51 of 55 bytes and "body" is the
        // remaining 4.
        body.append(c.output, at + used, n - used);
      }
      ASSERT_TRUE(reader.Done()) << c.output;
      const HTTP_HEAD& head = reader.Head();
      EXPECT_EQ(head.status, c.status) << c.output;
      EXPECT_EQ(body, c.body) << c.output;
      EXPECT_EQ(head.etag, c.etag) << c.output;
      EXPECT_EQ(head.location, c.location) << c.output;
      EXPECT_EQ(head.content_length, c.length) << c.output;
      EXPECT_EQ(head.range_start, c.range_start) << c.output;
      EXPECT_EQ(head.range_total, c.range_total) << c.output;
    }
  }
}

// Refusal must not wait for the blank line that ends a head: none of these outputs has one. They
// fail on a first line that is no status line, a four-digit status, and a header line that runs on
// for 70000 bytes.
TEST(HttpHeadReader, RefusesWhatIsNoHead) {
  for (const std::string& output : {std::string("<html>\r\n"), std::string("HTTP/1.1 2000 OK\r\n"),
                                    std::string("HTTP/1.1 200 OK\r\nX: ") + std::string(70000, 'x')}) {
    HttpHeadReader reader;
    size_t used = 0;
    std::string error;
    EXPECT_FALSE(reader.Feed(output.data(), output.size(), &used, &error)) << output.substr(0, 30);
    EXPECT_FALSE(error.empty());
  }
}

// One head is changed step by step, so the order matters: the date set first is still there when
// the weak ETag is passed over.
TEST(HttpValidator, StrongETagElseTheDate) {
  HTTP_HEAD head;
  head.last_modified = "Mon, 04 Jan 2027 10:00:00 GMT";
  EXPECT_EQ(HttpValidator(head), head.last_modified);
  head.etag = "W/\"weak\"";  // If-Range takes no weak ETag
  EXPECT_EQ(HttpValidator(head), head.last_modified);
  head.etag = "\"5-4\"";
  EXPECT_EQ(HttpValidator(head), "\"5-4\"");
  EXPECT_EQ(HttpValidator(HTTP_HEAD()), "");
  // A carriage return inside the ETag would end the If-Range line early and start another header.
  // The result is empty although the date is still set, so there is no fallback here.
  head.etag = "\"a\rX-Injected: 1\"";
  EXPECT_EQ(HttpValidator(head), "");
}

TEST(CurlArguments, TheUrlIsLastAndNeverAnOption) {
  RECEIVE_URL_OPTIONS options;
  options.ca_file = "ca.pem";
  const std::string url = "https://h/-K{a,b}[1-2]";
  const auto fresh = CurlArguments(url, options, 0, "");
  // Guards the indexing below; with fewer arguments the test stops here.
  ASSERT_GE(fresh.size(), 4U);
  EXPECT_EQ(fresh[1], "-q");  // only as the first argument does curl skip .curlrc
  EXPECT_EQ(fresh[fresh.size() - 2], "--");
  EXPECT_EQ(fresh.back(), url);
  // Looks for an option directly followed by its value. Writing i + 1 < size() keeps an empty list
  // from wrapping around, as size() - 1 would.
  auto has = [](const std::vector<std::string>& args, const std::string& a, const std::string& b) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == a && args[i + 1] == b) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(fresh, "--cacert", "ca.pem"));
  EXPECT_TRUE(has(fresh, "--proto-redir", "=https"));
  EXPECT_TRUE(has(fresh, "--speed-time", "60"));
  // Offset 0 is a fresh download, so no range is requested.
  EXPECT_FALSE(has(fresh, "--range", "0-"));
  for (const auto& a : fresh) EXPECT_TRUE(a != "-k" && a != "--insecure");
  // Offset 1234 becomes the open range "1234-", from that zero-based byte to the end. If-Range
  // makes the server send the whole file instead when the validator no longer matches.
  const auto resumed = CurlArguments(url, options, 1234, "\"5-4\"");
  EXPECT_TRUE(has(resumed, "--range", "1234-"));
  EXPECT_TRUE(has(resumed, "--header", "If-Range: \"5-4\""));
  EXPECT_EQ(resumed.back(), url);
}

// The cases sit on the edges of the accepted ranges: 3600 is taken and 3601 refused, 1 is taken
// and 0 refused. Trailing text as in "5s" is refused, not cut off.
TEST(ReceiveUrlOption, TakesItsOwnAndRefusesBadValues) {
  struct Case {
    int option;
    const char* arg;
    ReceiveUrlOptionResult result;
  } cases[] = {
      {kOptReceiveAttempts, "3", ReceiveUrlOptionResult::kTaken},
      {kOptReceiveConnectTimeout, "3600", ReceiveUrlOptionResult::kTaken},
      {kOptReceiveStallTimeout, "1", ReceiveUrlOptionResult::kTaken},
      {kOptReceiveCaFile, "ca.pem", ReceiveUrlOptionResult::kTaken},
      {kOptReceiveAttempts, "0", ReceiveUrlOptionResult::kRefused},
      {kOptReceiveAttempts, "101", ReceiveUrlOptionResult::kRefused},
      {kOptReceiveStallTimeout, "0", ReceiveUrlOptionResult::kRefused},
      {kOptReceiveConnectTimeout, "3601", ReceiveUrlOptionResult::kRefused},
      {kOptReceiveConnectTimeout, "5s", ReceiveUrlOptionResult::kRefused},
      {kOptReceiveStallTimeout, "-1", ReceiveUrlOptionResult::kRefused},
      {kOptReceiveCaFile, "", ReceiveUrlOptionResult::kRefused},
      {'h', nullptr, ReceiveUrlOptionResult::kNotOurs},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so an earlier error text cannot satisfy the check below.
    RECEIVE_URL_OPTIONS options;
    std::string error;
    EXPECT_EQ(ReceiveUrlOption(c.option, c.arg, &options, &error), c.result) << c.option << " " << c.arg;
    // An error text appears exactly on refusal; an option that is not ours leaves it empty.
    EXPECT_EQ(error.empty(), c.result != ReceiveUrlOptionResult::kRefused) << c.arg;
  }
  RECEIVE_URL_OPTIONS options;
  std::string error;
  ReceiveUrlOption(kOptReceiveStallTimeout, "7", &options, &error);
  ReceiveUrlOption(kOptReceiveAttempts, "2", &options, &error);
  EXPECT_EQ(options.stall_timeout_s, 7);
  EXPECT_EQ(options.attempts, 2);
  // An all-zero entry would fail this check, so the list does not include the terminator
  // getopt_long expects at the end of its array.
  for (const option& o : ReceiveUrlOptionList()) EXPECT_EQ(o.has_arg, required_argument) << o.name;
}

TEST(ReceiveSourceIsUrl, HttpAndHttpsOnly) {
  EXPECT_TRUE(ReceiveSourceIsUrl("http://h/p.tar"));
  EXPECT_TRUE(ReceiveSourceIsUrl("HTTPS://h/p.tar"));
  // The cast gives the braced list a single element type; a bare nullptr would not compile here.
  for (const char* s :
       {"ftp://h/p.tar", "file:///p.tar", "p.tar", "http:/p.tar", "", static_cast<const char*>(nullptr)}) {
    EXPECT_FALSE(ReceiveSourceIsUrl(s)) << (s ? s : "null");
  }
}

// A total of 0 means unknown: JSON prints null, and the terminal line drops the total, the
// percentage and the time left.
TEST(ReceiveProgress, Lines) {
  EXPECT_EQ(ReceiveProgress::JsonLine(10, 0, 5, false), "{\"received\":10,\"total\":null,\"rate\":5}");
  EXPECT_EQ(ReceiveProgress::JsonLine(20, 20, 5, true), "{\"received\":20,\"total\":20,\"rate\":5,\"final\":true}");
  // 64 bits wide because 8000 * kMiB below exceeds 32 bits.
  constexpr uint64_t kMiB = uint64_t{1024} * 1024;
  // 36 MiB remain at 4 MiB/s, hence 9 seconds.
  EXPECT_EQ(ReceiveProgress::TerminalLine(12 * kMiB, 48 * kMiB, 4 * kMiB),
            "received 12.0 MiB of 48.0 MiB (25 %), 4.0 MiB/s, 0:09 left");
  EXPECT_EQ(ReceiveProgress::TerminalLine(512, 0, 0), "received 0.5 KiB, 0.0 KiB/s");
  // 8000 seconds are 2 h 13 min 20 s; the hours field appears only when needed, unlike in 0:09
  // above.
  EXPECT_EQ(ReceiveProgress::TerminalLine(0, 8000 * kMiB, kMiB),
            "received 0.0 KiB of 8000.0 MiB (0 %), 1.0 MiB/s, 2:13:20 left");
}

}  // namespace
