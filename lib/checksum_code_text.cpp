/*
 * Turns the numeric codes of the checksum functions into sentences for a log or message. A fixed
 * table pairs each code with its text, and the describing function looks the code up there, then
 * puts the record line and path in front when they are known. The returned texts are constants, so
 * callers must not free them.
 */
#include <cstdio>

#include "wlib/checksum.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "checksum_code_text";
}

namespace {
struct CodeText {
  int code;
  const char* text;
};

// What each code of the record writer and the verifier means to whoever made or ships the record.
constexpr CodeText kTexts[] = {
    {WLIB_ERR_OPEN, "the record, a listed file or the checksum program's output cannot be opened or read"},
    {WLIB_ERR_SHORT_READ, "the sample of a listed file cannot be read"},
    {WLIB_ERR_WRITE, "the checksum program's output cannot be kept"},
    {WLIB_ERR_BAD_PARAM,
     "the record cannot carry this path (empty, a blank or line break in it, or over 255 characters)"},
    {WLIB_ERR_SEEK, "the sample position cannot be reached"},
    {WLIB_ERR_STAT, "no such file (or its path is too long)"},
    {WLIB_ERR_NO_DIR, "no directory given"},
    {WLIB_ERR_SAMPLE_FIELD, "the sample field is smaller than the file's size"},
    {WLIB_ERR_FORMAT,
     "format error or mismatch (a field, a total, an empty line, an empty record, or a path with a \"..\" "
     "component)"},
    {WLIB_ERR_ACCESS, "the checksum program cannot be run, failed, or printed no checksum and size"},
};
}  // namespace

const char* WLIBCChecksumCodeText(int code) {
  for (const auto& t : kTexts) {
    if (t.code == code) return t.text;
  }
  return "unknown failure";
}

int WLIBCChecksumVerifyDescribe(int code, const WLIB_CKSUM_VERIFY_INFO* info, char* buf, size_t size) {
  if (!buf || size == 0) return -1;
  const char* text = WLIBCChecksumCodeText(code);
  int n;
  if (info && info->line > 0 && info->path[0]) {
    n = snprintf(buf, size, "line %ld (%s): %s [0x%04X]", info->line, info->path, text, code);
  } else if (info && info->line > 0) {
    n = snprintf(buf, size, "line %ld: %s [0x%04X]", info->line, text, code);
  } else {
    n = snprintf(buf, size, "%s [0x%04X]", text, code);
  }
  // A text that does not fit gives -1, but the buffer still holds its terminated beginning.
  return n >= 0 && static_cast<size_t>(n) < size ? 0 : -1;
}
