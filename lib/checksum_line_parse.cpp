#include <algorithm>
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

// Takes the last field of [begin, *end) (blanks after it skipped) into buf, which holds max + 1 bytes
// (a longer field is cut), and moves *end back to the blanks before it. false when there is none,
// or nothing but blanks is left before it.
bool LastFieldTake(const char* begin, const char** end, char* buf, size_t max) {
  const char* e = *end;
  while (e > begin && IsBlank(e[-1])) --e;
  const char* start = e;
  while (start > begin && !IsBlank(start[-1])) --start;
  if (start == e || start == begin) return false;
  const size_t n = std::min(static_cast<size_t>(e - start), max);
  memcpy(buf, start, n);
  buf[n] = '\0';
  while (start > begin && IsBlank(start[-1])) --start;
  *end = start;
  return true;
}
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
  if (!WLIBCChecksumFieldNext(&p, out->checksum, WLIB_CKSUM_NUM_MAX) ||
      !WLIBCChecksumFieldNext(&p, out->size, WLIB_CKSUM_NUM_MAX)) {
    return WLIB_ERR_FORMAT;
  }
  // The path is the rest of the checksum tool's line, blanks included; the writer appended the
  // sample field and the sample sum, so they are the line's last two fields.
  while (IsBlank(*p)) ++p;
  const char* end = p + strcspn(p, "\n");
  if (!LastFieldTake(p, &end, out->sum, WLIB_CKSUM_NUM_MAX) ||
      !LastFieldTake(p, &end, out->sample, WLIB_CKSUM_NUM_MAX)) {
    return WLIB_ERR_FORMAT;
  }
  // A cut path would name another file.
  const auto len = static_cast<size_t>(end - p);
  if (len == 0 || len > WLIB_CKSUM_PATH_MAX) return WLIB_ERR_FORMAT;
  memcpy(out->path, p, len);
  out->path[len] = '\0';
  return 0;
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
