#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "wlib/checksum.h"
#include "wlib_internal.h"

namespace { [[maybe_unused]] constexpr const char kWlibModule[] = "checksum_record_select"; }

namespace {
using wlib_internal::Fd;
using wlib_internal::File;
using wlib_internal::HeapBuf;

// The record line of `name`: its path field is the name, in any case.
bool NamesFile(const char* line, const char* name) {
  WLIB_CKSUM_LINE rec;
  return line[0] != '#' && WLIBCChecksumLineParse(line, &rec) == 0 && strcasecmp(rec.path, name) == 0;
}
}  // namespace

int WLIBCChecksumRecordSelect(const char* record, const char* name, const char* scratch, int exclusive) {
  if (!record || !name || !scratch) return -1;
  File in(wlib_internal::StreamFromFd(open(record, O_RDONLY | O_NONBLOCK | O_CLOEXEC), "r"));
  struct stat st;
  if (!in.f || fstat(fileno(in.f), &st) != 0 || !S_ISREG(st.st_mode)) return 2;

  int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  Fd out(open(scratch, flags, 0600));
  if (out.fd < 0) return -1;

  std::string selected;
  HeapBuf line;
  ssize_t len;
  while ((len = getline(&line.p, &line.cap, in.f)) != -1) {
    if (!NamesFile(line.p, name)) continue;
    selected.append(line.p, static_cast<size_t>(len));
    if (selected.back() != '\n') selected += '\n';
  }
  if (ferror(in.f)) return 2;
  if (selected.empty()) return 1;
  if (!wlib_internal::WriteAll(out.fd, selected.data(), selected.size()) || out.Close() != 0) return -1;
  return 0;
}
