#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "wlib/checksum.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "checksum_line_parse";
}

namespace {
constexpr const char kSummaryTag[] = "Plimcksum";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool EndsField(char c) { return c == '\0' || c == '\n' || IsBlank(c); }
}  // namespace

bool WLIBCChecksumFieldNext(const char** cursor, char* buf, size_t max) {
  const char* p = *cursor;
  while (IsBlank(*p)) ++p;
  size_t n = 0;
  while (n < max && !EndsField(p[n])) {
    buf[n] = p[n];
    ++n;
  }
  buf[n] = '\0';
  *cursor = p + n;
  return n > 0;
}

int64_t WLIBCChecksumNumber(const char* text) {
  const int saved = errno;
  const long long v = strtoll(text, nullptr, 10);  // saturates on overflow
  errno = saved;
  return static_cast<int64_t>(v);
}

int WLIBCChecksumLineParse(const char* line, WLIB_CKSUM_LINE* out) {
  if (!line || !out) return WLIB_ERR_FORMAT;
  const char* p = line;
  bool ok = WLIBCChecksumFieldNext(&p, out->checksum, WLIB_CKSUM_NUM_MAX) &&
            WLIBCChecksumFieldNext(&p, out->size, WLIB_CKSUM_NUM_MAX) &&
            WLIBCChecksumFieldNext(&p, out->path, WLIB_CKSUM_PATH_MAX) &&
            WLIBCChecksumFieldNext(&p, out->sample, WLIB_CKSUM_NUM_MAX) &&
            WLIBCChecksumFieldNext(&p, out->sum, WLIB_CKSUM_NUM_MAX);
  return ok ? 0 : WLIB_ERR_FORMAT;
}

int WLIBCChecksumSummaryParse(const char* line, WLIB_CKSUM_SUMMARY* out) {
  if (!line || !out || line[0] != '#') return WLIB_ERR_FORMAT;
  const char* p = line + 1;
  // One character more than the tag, so that a longer word never passes as the tag.
  char tag[sizeof kSummaryTag + 1];
  if (!WLIBCChecksumFieldNext(&p, tag, sizeof tag - 1) || strcmp(tag, kSummaryTag) != 0) {
    return WLIB_ERR_FORMAT;
  }
  char num[3][WLIB_CKSUM_NUM_MAX + 1];
  for (auto& n : num) {
    if (!WLIBCChecksumFieldNext(&p, n, WLIB_CKSUM_NUM_MAX)) return WLIB_ERR_FORMAT;
  }
  out->size_total = WLIBCChecksumNumber(num[0]);
  out->sample_total = WLIBCChecksumNumber(num[1]);
  out->sum_total = WLIBCChecksumNumber(num[2]);
  return 0;
}

bool WLIBCChecksumPathLeaves(const char* path) {
  if (!path) return true;
  for (const char* p = path; *p;) {
    const char* end = strchr(p, '/');
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}
