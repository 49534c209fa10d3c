#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "wlib/checksum.h"
#include "wlib/fs.h"
#include "wlib/proc.h"
#include "wlib_internal.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "patch_checksum_verify";
}

namespace {
using wlib::Fd;
using wlib::File;
using wlib::Pipe;
using wlib::WriteAll;

constexpr size_t kPathSize = 256;

// The scratch name is fixed and lives in a shared directory: drop whatever sits there (a planted link
// is removed, its target untouched) and create a fresh file of our own.
int CreateScratch(const char* scratch) {
  if (unlink(scratch) != 0 && errno != ENOENT) return -1;
  return open(scratch, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Fills the scratch file with what the record's first two fields must match.
int FillScratch(const char* scratch, const char* path, const struct stat& st, const char* program) {
  Fd out(CreateScratch(scratch));
  if (out.fd < 0) return WLIB_ERR_ACCESS;

  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISLNK(st.st_mode)) {
    char text[64];
    snprintf(text, sizeof text, "0 %" PRId64 "\n", S_ISLNK(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0);
    if (!WriteAll(out.fd, text, strlen(text)) || out.Close() != 0) return WLIB_ERR_ACCESS;
    return 0;
  }

  Pipe tool(WLIBCProcPopen(program, "r", "-o", "3", path, static_cast<char*>(nullptr)));
  if (!tool.f) return WLIB_ERR_ACCESS;
  char line[WLIB_CKSUM_LINE_MAX + 1];
  while (WLIBCProcFgets(line, sizeof line, tool.f)) {
    if (!WriteAll(out.fd, line, strlen(line))) return WLIB_ERR_WRITE;
  }
  if (tool.Close() != 0) return WLIB_ERR_ACCESS;
  if (out.Close() != 0) return WLIB_ERR_WRITE;
  return 0;
}

bool AddTo(int64_t* total, int64_t value) { return !__builtin_add_overflow(*total, value, total); }

struct Totals {
  int64_t size = 0;
  int64_t sample = 0;
  int64_t sum = 0;
};

// dir/rec_path, or in a prepared change the temporary ".<name>.new" that stands for that name when
// there is one (a name the change leaves alone is read as it is).
bool JoinPath(const char* dir, const char* name, char* path, size_t size) {
  int n = snprintf(path, size, "%s/%s", dir, name);
  return n >= 0 && static_cast<size_t>(n) < size;
}

bool FilePath(const char* dir, const char* rec_path, bool prepared, char* path, size_t size) {
  char temp[kPathSize];
  struct stat st;
  if (prepared && !strchr(rec_path, '/') && WLIBCFilePreparedName(rec_path, temp, sizeof temp) == 0 &&
      JoinPath(dir, temp, path, size) && lstat(path, &st) == 0) {
    return true;
  }
  return JoinPath(dir, rec_path, path, size);
}

int CheckDataLine(const char* line, const char* dir, const char* program, const char* scratch, bool prepared,
                  Totals* totals, WLIB_CKSUM_VERIFY_INFO* info) {
  WLIB_CKSUM_LINE rec;
  if (WLIBCChecksumLineParse(line, &rec) != 0) return WLIB_ERR_FORMAT;
  snprintf(info->path, sizeof info->path, "%s", rec.path);
  // A record speaks only for files of its own directory.
  if (WLIBCChecksumPathLeaves(rec.path)) return WLIB_ERR_FORMAT;

  // A cut path would name another file.
  char path[kPathSize];
  if (!FilePath(dir, rec.path, prepared, path, sizeof path)) return WLIB_ERR_STAT;

  struct stat st;
  if (lstat(path, &st) != 0) return WLIB_ERR_STAT;
  int rc = FillScratch(scratch, path, st, program);
  if (rc != 0) return rc;

  const int64_t sample_field = WLIBCChecksumNumber(rec.sample);
  if (!AddTo(&totals->sample, sample_field)) return WLIB_ERR_FORMAT;
  // A negative position would ask for a random sample; a negative field is below any size.
  int64_t position = sample_field < 0 ? 0 : sample_field;
  int64_t sum = 0;
  int64_t size = 0;
  rc = WLIBCFileSampleGet(path, &position, &sum, &size);
  if (rc != 0) return rc;
  if (sum != WLIBCChecksumNumber(rec.sum) || size != WLIBCChecksumNumber(rec.size)) return WLIB_ERR_FORMAT;
  if (!AddTo(&totals->sum, sum)) return WLIB_ERR_FORMAT;

  rc = WLIBCCksumOutputMatchAt(scratch, rec.checksum, rec.size);
  if (rc != 0) return rc;
  if (!AddTo(&totals->size, size)) return WLIB_ERR_FORMAT;
  return 0;
}

int CheckSummary(const char* line, const Totals& totals) {
  WLIB_CKSUM_SUMMARY s;
  if (WLIBCChecksumSummaryParse(line, &s) != 0) return WLIB_ERR_FORMAT;
  if (s.size_total != totals.size || s.sample_total != totals.sample || s.sum_total != totals.sum) {
    return WLIB_ERR_FORMAT;
  }
  return 0;
}

int VerifyStream(FILE* record, const char* dir, const char* cksum_program, const char* scratch, bool prepared,
                 WLIB_CKSUM_VERIFY_INFO* info) {
  WLIB_CKSUM_VERIFY_INFO local;
  if (!info) info = &local;
  memset(info, 0, sizeof *info);
  if (!dir || !*dir) return WLIB_ERR_NO_DIR;
  if (!record || !cksum_program || !scratch) return WLIB_ERR_OPEN;

  Totals totals;
  bool completed = false;  // a data line passed and more of the record followed it
  char line[WLIB_CKSUM_LINE_MAX + 1];
  for (;;) {
    if (!fgets(line, sizeof line, record)) {
      if (ferror(record)) return WLIB_ERR_OPEN;  // an unreadable record never passes
      return completed ? 0 : WLIB_ERR_FORMAT;
    }
    ++info->line;
    info->path[0] = '\0';
    if (line[0] == '\0' || line[0] == '\n') return WLIB_ERR_FORMAT;
    if (line[0] == '#') {
      int rc = CheckSummary(line, totals);
      if (rc != 0) return rc;
      if (!completed) return WLIB_ERR_FORMAT;
      info->summary = 1;
      return 0;
    }
    int rc = CheckDataLine(line, dir, cksum_program, scratch, prepared, &totals, info);
    if (rc != 0) return rc;
    ++info->data_lines;
    if (ferror(record)) return WLIB_ERR_OPEN;
    if (feof(record)) return 0;  // a last line without its newline
    completed = true;
  }
}

int VerifyRecord(const char* dir, const char* record_name, const char* cksum_program, const char* scratch,
                 bool prepared, WLIB_CKSUM_VERIFY_INFO* info) {
  if (info) memset(info, 0, sizeof *info);
  if (!dir || !*dir) return WLIB_ERR_NO_DIR;
  char path[kPathSize];
  int n = snprintf(path, sizeof path, "%s/%s", dir, record_name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return WLIB_ERR_OPEN;
  // The record must be a regular file: a FIFO would stall the open, a device never end.
  File record(wlib::StreamFromFd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC), "r"));
  if (!record.f) return WLIB_ERR_OPEN;
  struct stat st;
  if (fstat(fileno(record.f), &st) != 0 || !S_ISREG(st.st_mode)) return WLIB_ERR_OPEN;
  return VerifyStream(record.f, dir, cksum_program, scratch, prepared, info);
}
}  // namespace

int WLIBCPatchChecksumVerifyStream(FILE* record, const char* dir, const char* cksum_program, const char* scratch,
                                   WLIB_CKSUM_VERIFY_INFO* info) {
  return VerifyStream(record, dir, cksum_program, scratch, false, info);
}

int WLIBCPatchChecksumVerifyWith(const char* dir, const char* cksum_program, const char* scratch,
                                 WLIB_CKSUM_VERIFY_INFO* info) {
  return VerifyRecord(dir, WLIB_CHECKSUM_RECORD, cksum_program, scratch, false, info);
}

int WLIBCPatchChecksumVerifyPrepared(const char* dir, const char* cksum_program, const char* scratch,
                                     WLIB_CKSUM_VERIFY_INFO* info) {
  char record[kPathSize];
  if (WLIBCFilePreparedName(WLIB_CHECKSUM_RECORD, record, sizeof record) != 0) return WLIB_ERR_OPEN;
  return VerifyRecord(dir, record, cksum_program, scratch, true, info);
}

int WLIBCPatchChecksumVerify(const char* dir) {
  return WLIBCPatchChecksumVerifyWith(dir, WLIB_CKSUM_PROGRAM, WLIB_CKSUM_SCRATCH, nullptr);
}
