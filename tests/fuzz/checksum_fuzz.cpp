// Fuzzes the checksum-record parser and the verifier's line handling with arbitrary record content.
// The directory does not exist, so every data line that parses stops at its file's status (0x2700)
// and no program is started.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wlib/checksum.h"

namespace {

bool FieldOk(const char* f, size_t max) {
  size_t n = strlen(f);
  return n > 0 && n <= max && strpbrk(f, " \t\n") == nullptr;
}

// A path may hold blanks, but neither starts nor ends with one and never holds a line break.
bool PathOk(const char* f, size_t max) {
  size_t n = strlen(f);
  return n > 0 && n <= max && strchr(f, '\n') == nullptr && strchr(" \t", f[0]) == nullptr &&
         strchr(" \t", f[n - 1]) == nullptr;
}

void CheckLine(const std::string& line) {
  WLIB_CKSUM_LINE l;
  if (WLIBCChecksumLineParse(line.c_str(), &l) == 0) {
    if (!FieldOk(l.checksum, WLIB_CKSUM_NUM_MAX) || !FieldOk(l.size, WLIB_CKSUM_NUM_MAX) ||
        !PathOk(l.path, WLIB_CKSUM_PATH_MAX) || !FieldOk(l.sample, WLIB_CKSUM_NUM_MAX) ||
        !FieldOk(l.sum, WLIB_CKSUM_NUM_MAX)) {
      abort();
    }
    (void)WLIBCChecksumNumber(l.sample);
  }
  WLIB_CKSUM_SUMMARY s;
  if (WLIBCChecksumSummaryParse(line.c_str(), &s) == 0 && line.find("Plimcksum") == std::string::npos) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Lines as the verifier reads them: at most WLIB_CKSUM_LINE_MAX characters, up to a newline.
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    size_t len = (end == std::string::npos ? text.size() : end + 1) - pos;
    if (len > WLIB_CKSUM_LINE_MAX) len = WLIB_CKSUM_LINE_MAX;
    CheckLine(std::string(text.c_str() + pos, strnlen(text.c_str() + pos, len)));
    pos += len;
  }

  FILE* record = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!record) return 0;
  WLIB_CKSUM_VERIFY_INFO info;
  int rc = WLIBCPatchChecksumVerifyStream(record, "/nonexistent-checksum-fuzz", "/nonexistent-cksum",
                                          "/nonexistent-checksum-fuzz/cksum.tmp", &info);
  (void)fclose(record);  // read only: nothing to lose
  // No data line can pass here, so nothing can verify.
  if (rc != WLIB_ERR_FORMAT && rc != WLIB_ERR_STAT) abort();
  if (info.data_lines != 0) abort();
  return 0;
}
