/*
 * Reads the response heads of an HTTP transfer from chunks that may be cut anywhere. Feed gathers
 * bytes in line_ up to a newline; TakeLine then takes the line as a status line, a field or the
 * blank line that closes a head. The head of an interim answer or a followed redirect gives way to
 * the next one, so the last head is what head_ holds once done_ is set. Feed stops there and
 * leaves the body to its caller.
 */
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "receive_http.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";
constexpr size_t kMostHeadBytes = size_t{64} * 1024;

// A decimal number that fills text; -1 otherwise.
int64_t Number(const std::string& text) {
  // Eighteen digits make at most 999999999999999999, which fits int64_t, so strtoll cannot
  // overflow. A sign or a blank inside the text gives -1 too.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return strtoll(text.c_str(), nullptr, 10);
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "bytes START-END/TOTAL"; TOTAL may be "*".
void ParseContentRange(const std::string& value, HTTP_HEAD* head) {
  if (strncasecmp(value.c_str(), "bytes ", 6) != 0) return;
  const size_t dash = value.find('-', 6);
  const size_t slash = value.find('/', 6);
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return;
  head->range_start = Number(Trimmed(value.substr(6, dash - 6)));
  head->range_total = Number(value.substr(slash + 1));
}

// "HTTP/1.1 206 Partial Content", "HTTP/2 200".
bool ParseStatusLine(const std::string& line, HTTP_HEAD* head) {
  if (line.rfind("HTTP/", 0) != 0) return false;
  const size_t space = line.find(' ');
  if (space == std::string::npos || line.size() < space + 4) return false;
  const int64_t code = Number(line.substr(space + 1, 3));
  // The line may end right after the code, as in HTTP/2; a fourth digit is refused. Only a line
  // that passes clears *head, so no field of an earlier head stays.
  if (code < 100 || code > 599 || (line.size() > space + 4 && line[space + 4] != ' ')) return false;
  *head = HTTP_HEAD();
  head->status = static_cast<int>(code);
  head->reason = line.size() > space + 5 ? Trimmed(line.substr(space + 5)) : "";
  return true;
}

void ParseField(const std::string& line, HTTP_HEAD* head) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  const std::string name = line.substr(0, colon);
  const std::string value = Trimmed(line.substr(colon + 1));
  if (strcasecmp(name.c_str(), "ETag") == 0) head->etag = value;
  if (strcasecmp(name.c_str(), "Last-Modified") == 0) head->last_modified = value;
  if (strcasecmp(name.c_str(), "Location") == 0) head->location = value;
  if (strcasecmp(name.c_str(), "Content-Length") == 0) head->content_length = Number(value);
  if (strcasecmp(name.c_str(), "Content-Range") == 0) ParseContentRange(value, head);
}

// curl goes on to another head after these.
bool FollowedByAnotherHead(const HTTP_HEAD& head) {
  if (head.status < 200) return true;
  // A 304 or a redirect without a Location leads nowhere else, so its head is the last.
  return head.status >= 300 && head.status < 400 && head.status != 304 && !head.location.empty();
}
}  // namespace

bool HttpHeadReader::TakeLine(std::string* error) {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (!in_head_) {
    if (!ParseStatusLine(line_, &head_)) {
      *error = "the response is not HTTP (it starts \"" + line_.substr(0, 40) + "\")";
      return false;
    }
    in_head_ = true;
  } else if (line_.empty()) {
    in_head_ = false;
    done_ = !FollowedByAnotherHead(head_);
  } else {
    ParseField(line_, &head_);
  }
  line_.clear();
  return true;
}

bool HttpHeadReader::Feed(const char* data, size_t size, size_t* used, std::string* error) {
  size_t i = 0;
  while (i < size && !done_) {
    const char* end = static_cast<const char*>(memchr(data + i, '\n', size - i));
    const size_t n = end ? static_cast<size_t>(end - (data + i)) : size - i;
    // The count is not cleared between heads here: a chain of redirects shares one limit.
    taken_ += n + (end ? 1 : 0);
    if (taken_ > kMostHeadBytes) {
      *error = "the server's response head is longer than 64 KiB";
      return false;
    }
    line_.append(data + i, n);
    i += n;
    // The unfinished line waits in line_ for the next call's bytes.
    if (!end) break;
    ++i;
    if (!TakeLine(error)) return false;
  }
  *used = i;
  return true;
}

std::string HttpValidator(const HTTP_HEAD& head) {
  // A weak ETag ("W/...") does not promise identical bytes, so Last-Modified stands in for it.
  // Empty means there is no validator.
  std::string validator = !head.etag.empty() && head.etag.rfind("W/", 0) != 0 ? head.etag : head.last_modified;
  // It goes back in a request header: a control character there could add a header of the server's.
  for (const char c : validator) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
  }
  return validator;
}
