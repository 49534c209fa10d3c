#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "wlib/checksum.h"
#include "wlib/fs.h"
#include "wlib/keyvalue.h"
#include "wlib/proc.h"
#include "wlib_internal.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "checksum_record_write";
}

namespace {
using wlib::Fd;
using wlib::Pipe;

constexpr size_t kNameSize = 256;

// Returns to the directory that was current at construction, on every path.
class CwdReturn {
 public:
  CwdReturn() : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~CwdReturn() { Return(); }
  CwdReturn(const CwdReturn&) = delete;
  CwdReturn& operator=(const CwdReturn&) = delete;
  bool ok() const { return saved_.fd >= 0; }
  bool Return() {
    if (saved_.fd < 0) return false;
    bool back = fchdir(saved_.fd) == 0;
    saved_.Close();
    return back;
  }

 private:
  Fd saved_;
};

bool SplitPath(const char* path, char* dir, char* base) {
  const char* slash = strrchr(path, '/');
  int n;
  if (!slash) {
    n = snprintf(dir, kNameSize, ".");
  } else if (slash == path) {
    n = snprintf(dir, kNameSize, "/");
  } else {
    n = snprintf(dir, kNameSize, "%.*s", static_cast<int>(slash - path), path);
  }
  if (n < 0 || static_cast<size_t>(n) >= kNameSize) return false;
  n = snprintf(base, kNameSize, "%s", slash ? slash + 1 : path);
  return n >= 0 && static_cast<size_t>(n) < kNameSize;
}

// The checksum tool's last output line for name (in the current directory), newline removed.
int CksumLastLine(const char* program, const char* name, char* out, size_t size) {
  Pipe tool(WLIBCProcPopen(program, "r", "-o", "3", name, static_cast<char*>(nullptr)));
  if (!tool.f) return WLIB_ERR_ACCESS;
  out[0] = '\0';
  char line[WLIB_CKSUM_LINE_MAX + 1];
  while (WLIBCProcFgets(line, sizeof line, tool.f)) {
    line[strcspn(line, "\n")] = '\0';
    snprintf(out, size, "%s", line);
  }
  // A failed or silent tool would leave a record that can never verify.
  if (tool.Close() != 0 || out[0] == '\0') return WLIB_ERR_ACCESS;
  return 0;
}

// The record is written under a fresh name and renamed over the old one: whatever stands at the
// record's name (a link, a FIFO, another user's file) is replaced, never opened or written through.
int WriteRecord(const char* text) {
  mode_t mask = umask(0);
  umask(mask);
  WLIB_FILE_REPLACE how = WLIBCFileReplaceHow(0666 & ~mask);
  how.fresh_name = 1;
  switch (WLIBCFileReplaceWith(AT_FDCWD, WLIB_CHECKSUM_RECORD, &how, WLIBCFileWriteText, const_cast<char*>(text))) {
    case WLIB_REPLACE_DONE: return 0;
    case WLIB_REPLACE_CREATE: return WLIB_ERR_OPEN;
    case WLIB_REPLACE_WRITE:
    case WLIB_REPLACE_RENAME:
      // An old record may describe an archive that is no longer there: none at all is left instead.
      unlink(WLIB_CHECKSUM_RECORD);
      return WLIB_ERR_WRITE;
    case WLIB_REPLACE_DIR_FLUSH: return WLIB_ERR_WRITE;
  }
  return WLIB_ERR_WRITE;
}

// The checksum tool's line for base: its output on the file, or made from what it printed for the
// file's bytes read on its standard input (known: checksum and size, as one would print for the file).
int ToolLine(const char* program, const WLIB_CKSUM_KNOWN* known, const char* base, char* line, size_t size) {
  if (!known) return CksumLastLine(program, base, line, size);
  int n = snprintf(line, size, "%s %s %s", known->checksum, known->size, base);
  return n >= 0 && static_cast<size_t>(n) < size ? 0 : WLIB_ERR_BAD_PARAM;
}

int WriteInDirectory(const char* program, const WLIB_CKSUM_KNOWN* known, const char* base) {
  if (!WLIBCFileIsRegular(base)) return WLIB_ERR_STAT;
  char tool_line[WLIB_CKSUM_LINE_MAX + 1];
  int rc = ToolLine(program, known, base, tool_line, sizeof tool_line);
  if (rc != 0) return rc;

  int64_t position = -1;
  int64_t sum = 0;
  int64_t size = 0;
  rc = WLIBCFileSampleGet(base, &position, &sum, &size);
  if (rc != 0) return rc;

  char text[kNameSize];
  int n = snprintf(text, sizeof text, "%s %" PRId64 " %" PRId64 "\n", tool_line, size + position, sum);
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return WLIB_ERR_WRITE;  // never a cut line
  return WriteRecord(text);
}

// The tool runs on the base name in the file's directory (entered by enter) so that its output line
// names the file as the record must; the working directory is given back on every path.
template <typename Enter>
int WriteEntered(Enter enter, const char* program, const char* base, const WLIB_CKSUM_KNOWN* known = nullptr) {
  CwdReturn cwd;
  if (!cwd.ok() || !enter()) return WLIB_ERR_OPEN;
  int rc = WriteInDirectory(program, known, base);
  if (!cwd.Return() && rc == 0) rc = WLIB_ERR_OPEN;
  return rc;
}
}  // namespace

int WLIBCChecksumRecordWriteWith(const char* file_path, const char* cksum_program) {
  if (!file_path || !*file_path) return WLIB_ERR_NO_DIR;
  if (!cksum_program) return WLIB_ERR_BAD_PARAM;
  char dir[kNameSize];
  char base[kNameSize];
  if (!SplitPath(file_path, dir, base)) return WLIB_ERR_BAD_PARAM;
  if (!*base) return WLIB_ERR_STAT;

  return WriteEntered([dir] { return chdir(dir) == 0; }, cksum_program, base);
}

int WLIBCChecksumRecordWriteAt(int dirfd, const char* name) {
  return WLIBCChecksumRecordWriteKnownAt(dirfd, name, nullptr);
}

int WLIBCChecksumRecordWriteKnownAt(int dirfd, const char* name, const WLIB_CKSUM_KNOWN* known) {
  if (!name || !*name || strchr(name, '/')) return WLIB_ERR_BAD_PARAM;
  return WriteEntered([dirfd] { return fchdir(dirfd) == 0; }, WLIB_CKSUM_PROGRAM, name, known);
}

int WLIBCChecksumRecordWrite(const char* file_path) {
  return WLIBCChecksumRecordWriteWith(file_path, WLIB_CKSUM_PROGRAM);
}
