/*
 * Builds the text lines of a checksum record: one for a file, and one with the totals. A file's
 * line joins what an external checksum program prints with a sample taken from the file itself.
 * The path is checked first, then the file type decides whether the program runs, and the sample
 * comes last. The output line is valid only when 0 is returned.
 */
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "wlib/checksum.h"
#include "wlib/proc.h"
#include "wlib_internal.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "checksum_line_make";
}

namespace {
using wlib::Pipe;

constexpr size_t kPathSize = 4096;

// A path the verifier reads back as one field.
bool RecordablePath(const char* rel) {
  size_t len = strlen(rel);
  return len > 0 && len <= WLIB_CKSUM_PATH_MAX && strpbrk(rel, " \t\n\r") == nullptr;
}

bool EndsField(char c) { return c == '\0' || c == '\n' || c == ' ' || c == '\t'; }

// Checksum and size as the tool prints them on its first line.
int ToolFields(const char* program, const char* path, char* crc, char* size) {
  Pipe tool(WLIBCProcPopen(program, "r", "-o", "3", path, static_cast<char*>(nullptr)));
  if (!tool.f) return WLIB_ERR_ACCESS;
  char line[WLIB_CKSUM_LINE_MAX + 1];
  bool got = false;
  if (WLIBCProcFgets(line, sizeof line, tool.f)) {
    // A field cut at its maximum length would never match the tool's output again.
    const char* p = line;
    // The field reader stops at its maximum length, so a longer number leaves a digit at *p and is
    // refused.
    got = WLIBCChecksumFieldNext(&p, crc, WLIB_CKSUM_NUM_MAX) && (*p == ' ' || *p == '\t') &&
          WLIBCChecksumFieldNext(&p, size, WLIB_CKSUM_NUM_MAX) && EndsField(*p);
    // The remaining output is read to its end, because closing the pipe early could kill the
    // program with SIGPIPE and make Close report a failure.
    while (WLIBCProcFgets(line, sizeof line, tool.f)) {
    }
  }
  if (tool.Close() != 0 || !got) return WLIB_ERR_ACCESS;
  return 0;
}
}  // namespace

int WLIBCChecksumLineMake(const char* dir, const char* rel, const char* cksum_program, int64_t position, char* line,
                          size_t size, WLIB_CKSUM_ENTRY* entry) {
  if (!dir || !rel || !cksum_program || !line || size == 0 || !RecordablePath(rel)) return WLIB_ERR_BAD_PARAM;
  char path[kPathSize];
  int n = snprintf(path, sizeof path, "%s/%s", dir, rel);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return WLIB_ERR_BAD_PARAM;

  struct stat st;
  // lstat keeps a symbolic link a link, so its target is not followed here.
  if (lstat(path, &st) != 0) return WLIB_ERR_STAT;
  // FIFOs and devices keep "0" in both fields: reading them could block or never end.
  char crc[WLIB_CKSUM_NUM_MAX + 1] = "0";
  char tool_size[WLIB_CKSUM_NUM_MAX + 1] = "0";
  if (S_ISLNK(st.st_mode)) {
    // For a link, st_size is the length of its target path.
    snprintf(tool_size, sizeof tool_size, "%" PRId64, static_cast<int64_t>(st.st_size));
  } else if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
    int rc = ToolFields(cksum_program, path, crc, tool_size);
    if (rc != 0) return rc;
  }

  int64_t sample = position;
  int64_t sum = 0;
  int64_t file_size = 0;
  int rc = WLIBCFileSampleGet(path, &sample, &sum, &file_size);
  if (rc != 0) return rc;
  // The position is stored on top of the size: size 1000 and position 200 give 1200. It is taken
  // after the call, which may have changed sample.
  const int64_t field = file_size + sample;
  n = snprintf(line, size, "%s %s %s %" PRId64 " %" PRId64 "\n", crc, tool_size, rel, field, sum);
  if (n < 0 || static_cast<size_t>(n) >= size) return WLIB_ERR_BAD_PARAM;
  if (entry) *entry = {file_size, field, sum};
  return 0;
}

int WLIBCChecksumSummaryMake(const WLIB_CKSUM_SUMMARY* totals, char* line, size_t size) {
  if (!totals || !line || size == 0) return WLIB_ERR_BAD_PARAM;
  // Totals of 3000, 3600 and 42 give "#Plimcksum 3000 3600 42", the order the summary parser
  // reads.
  int n = snprintf(line, size, "#Plimcksum %" PRId64 " %" PRId64 " %" PRId64 "\n", totals->size_total,
                   totals->sample_total, totals->sum_total);
  return n >= 0 && static_cast<size_t>(n) < size ? 0 : WLIB_ERR_BAD_PARAM;
}
