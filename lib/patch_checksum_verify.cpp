#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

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
// How many record lines are read ahead of the one being checked, each with its checksum tool already
// started: the tools' start-up and reads overlap instead of following each other.
constexpr size_t kLinesAhead = 4;

// Whether the checksum tool reads this file: everything but devices, FIFOs and links.
bool ToolReads(const struct stat& st) {
  return !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISLNK(st.st_mode));
}

FILE* StartTool(const char* program, const char* path) {
  return WLIBCProcPopen(program, "r", "-o", "3", path, static_cast<char*>(nullptr));
}

// The checksum tool started ahead on one path.
struct StartedTool {
  Pipe pipe;
  char path[kPathSize] = {};
};

// The scratch name is fixed and lives in a shared directory: drop whatever sits there (a planted link
// is removed, its target untouched) and create a fresh file of our own.
int CreateScratch(const char* scratch) {
  if (unlink(scratch) != 0 && errno != ENOENT) return -1;
  return open(scratch, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Fills the scratch file with what the record's first two fields must match, from the tool started
// ahead when it runs on this very path and the file is still one the tool reads.
int FillScratch(const char* scratch, const char* path, const struct stat& st, const char* program,
                StartedTool* started) {
  Fd out(CreateScratch(scratch));
  if (out.fd < 0) return WLIB_ERR_ACCESS;

  if (!ToolReads(st)) {
    char text[64];
    snprintf(text, sizeof text, "0 %" PRId64 "\n", S_ISLNK(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0);
    if (!WriteAll(out.fd, text, strlen(text)) || out.Close() != 0) return WLIB_ERR_ACCESS;
    return 0;
  }

  const bool ahead = started->pipe.f && strcmp(started->path, path) == 0;
  Pipe own(ahead ? nullptr : StartTool(program, path));
  Pipe& tool = ahead ? started->pipe : own;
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
                  StartedTool* started, Totals* totals, WLIB_CKSUM_VERIFY_INFO* info) {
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
  int rc = FillScratch(scratch, path, st, program, started);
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

// A record line read ahead of its check, with the checksum tool already started on the file it names;
// or, as the last entry, the end of the record's reading.
struct LineAhead {
  char text[WLIB_CKSUM_LINE_MAX + 1];
  bool end = false;    // no line: the record's reading ended here
  bool error = false;  // the record could not be read (after this line, or instead of it)
  bool eof = false;    // the record ended right after this line
  StartedTool tool;
};

// True for a line after which nothing more of the record is read: an empty line or a summary.
bool EndsCheck(const char* line) { return line[0] == '\0' || line[0] == '\n' || line[0] == '#'; }

// Starts the checksum tool for a data line whose file the tool reads; anything else (a line that does
// not parse, a path that leaves the directory, a missing file) is left for the check to report.
void StartAhead(LineAhead* ahead, const char* dir, const char* program, bool prepared) {
  WLIB_CKSUM_LINE rec;
  char* path = ahead->tool.path;
  struct stat st;
  if (EndsCheck(ahead->text) || WLIBCChecksumLineParse(ahead->text, &rec) != 0 || WLIBCChecksumPathLeaves(rec.path) ||
      !FilePath(dir, rec.path, prepared, path, kPathSize) || lstat(path, &st) != 0 || !ToolReads(st)) {
    return;
  }
  ahead->tool.pipe.f = StartTool(program, path);
}

struct ReadAhead {
  FILE* record;
  const char* dir;
  const char* program;
  bool prepared;
  std::deque<LineAhead> window;
  bool reading = true;

  // Reads until kLinesAhead lines wait, the record's reading ends, or a line ends the check.
  void Fill() {
    while (reading && window.size() < kLinesAhead) {
      LineAhead& next = window.emplace_back();
      if (!fgets(next.text, sizeof next.text, record)) {
        next.end = true;
        next.error = ferror(record) != 0;
        reading = false;
        return;
      }
      next.error = ferror(record) != 0;
      next.eof = feof(record) != 0;
      if (next.error || next.eof || EndsCheck(next.text)) reading = false;
      StartAhead(&next, dir, program, prepared);
    }
  }
};

int VerifyStream(FILE* record, const char* dir, const char* cksum_program, const char* scratch, bool prepared,
                 WLIB_CKSUM_VERIFY_INFO* info) {
  WLIB_CKSUM_VERIFY_INFO local;
  if (!info) info = &local;
  memset(info, 0, sizeof *info);
  if (!dir || !*dir) return WLIB_ERR_NO_DIR;
  if (!record || !cksum_program || !scratch) return WLIB_ERR_OPEN;

  Totals totals;
  bool completed = false;  // a data line passed and more of the record followed it
  ReadAhead ahead{record, dir, cksum_program, prepared, {}};
  for (;;) {
    ahead.Fill();
    if (ahead.window.empty()) return WLIB_ERR_FORMAT;
    LineAhead& line = ahead.window.front();
    if (line.end) {
      if (line.error) return WLIB_ERR_OPEN;  // an unreadable record never passes
      return completed ? 0 : WLIB_ERR_FORMAT;
    }
    ++info->line;
    info->path[0] = '\0';
    if (line.text[0] == '\0' || line.text[0] == '\n') return WLIB_ERR_FORMAT;
    if (line.text[0] == '#') {
      int rc = CheckSummary(line.text, totals);
      if (rc != 0) return rc;
      if (!completed) return WLIB_ERR_FORMAT;
      info->summary = 1;
      return 0;
    }
    int rc = CheckDataLine(line.text, dir, cksum_program, scratch, prepared, &line.tool, &totals, info);
    if (rc != 0) return rc;
    ++info->data_lines;
    if (line.error) return WLIB_ERR_OPEN;
    if (line.eof) return 0;  // a last line without its newline
    completed = true;
    ahead.window.pop_front();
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
