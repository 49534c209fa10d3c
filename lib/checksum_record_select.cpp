#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "wlib/checksum.h"
#include "wlib_internal.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "checksum_record_select";
}

namespace {
using wlib::Fd;
using wlib::File;
using wlib::HeapBuf;

// Calls take(line, parsed) for each data line of the record whose path field names `name`, in any
// case (a line that merely mentions the name elsewhere is not its record), until take returns false.
// 0 when the whole record (or as much as take wanted) was read; 2 when it cannot be read or is not a
// regular file (a FIFO must not stall the open, a device never end).
int EachLineOf(const char* record, const char* name,
               const std::function<bool(const char*, size_t, const WLIB_CKSUM_LINE&)>& take) {
  File in(wlib::StreamFromFd(open(record, O_RDONLY | O_NONBLOCK | O_CLOEXEC), "r"));
  struct stat st;
  if (!in.f || fstat(fileno(in.f), &st) != 0 || !S_ISREG(st.st_mode)) return 2;
  HeapBuf line;
  ssize_t len;
  while ((len = getline(&line.p, &line.cap, in.f)) != -1) {
    WLIB_CKSUM_LINE rec;
    if (line.p[0] == '#' || WLIBCChecksumLineParse(line.p, &rec) != 0 || strcasecmp(rec.path, name) != 0) continue;
    if (!take(line.p, static_cast<size_t>(len), rec)) return 0;
  }
  return ferror(in.f) ? 2 : 0;
}
}  // namespace

int WLIBCChecksumRecordSelect(const char* record, const char* name, const char* scratch, int exclusive) {
  if (!record || !name || !scratch) return -1;
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  std::string selected;
  int rc = EachLineOf(record, name, [&](const char* line, size_t len, const WLIB_CKSUM_LINE&) {
    selected.append(line, len);
    if (selected.back() != '\n') selected += '\n';
    return true;
  });
  if (rc != 0) return rc;
  Fd out(open(scratch, flags, 0600));
  if (out.fd < 0) return -1;
  if (selected.empty()) return 1;
  if (!wlib::WriteAll(out.fd, selected.data(), selected.size()) || out.Close() != 0) return -1;
  return 0;
}

int WLIBCChecksumRecordFind(const char* record, const char* name, WLIB_CKSUM_LINE* out) {
  if (!record || !name || !out) return -1;
  bool found = false;
  int rc = EachLineOf(record, name, [&](const char*, size_t, const WLIB_CKSUM_LINE& rec) {
    *out = rec;
    found = true;
    return false;
  });
  if (rc != 0) return rc;
  return found ? 0 : 1;
}
