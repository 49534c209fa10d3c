#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wlib/error.h"
#include "wlib/keyvalue.h"
#include "wlib/log.h"
#include "wlib_internal.h"

namespace {
constexpr const char kWlibModule[] = "file_get_key_value";

using wlib::File;
using wlib::HeapBuf;

int TooLarge(const char* path) {
  WLOG_ERR("%s is larger than a key=value file may be (%d bytes, lines of %d): refused", path, WLIB_KV_FILE_MAX,
           WLIB_KV_LINE_MAX);
  return WLIB_FAIL(WLIB_ERR_FORMAT, -1);
}
}  // namespace

int WLIBCFileGetKeyValue(const char* path, const char* key, char* buf, size_t size, int flags) {
  if (flags < 0 || !path || !key || (!buf && size != 0)) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  // Only a regular file is read: a FIFO must not stall the open, and a device such as /dev/zero would
  // never end.
  int oflags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | ((flags & WLIB_KV_NO_FOLLOW) ? O_NOFOLLOW : 0);
  File fp(wlib::StreamFromFd(open(path, oflags), "r"));
  if (!fp.f) {
    return WLIB_FAIL(WLIB_ERR_OPEN, -1);
  }
  struct stat st;
  if (fstat(fileno(fp.f), &st) != 0 || !S_ISREG(st.st_mode)) {
    return WLIB_FAIL(WLIB_ERR_OPEN, -1);
  }
  if (st.st_size > WLIB_KV_FILE_MAX) return TooLarge(path);

  HeapBuf line;  // as read
  HeapBuf copy;  // cut by the matcher
  HeapBuf hit;   // copy of the occurrence whose value counts
  const char* value = nullptr;
  size_t n = 0;
  ssize_t len;
  size_t total = 0;  // the file may grow while it is read
  while ((len = getline(&line.p, &line.cap, fp.f)) != -1) {
    size_t ulen = static_cast<size_t>(len);
    total += ulen;
    if (ulen > WLIB_KV_LINE_MAX || total > WLIB_KV_FILE_MAX) return TooLarge(path);
    if (!copy.Reserve(ulen + 1)) {
      return WLIB_FAIL(WLIB_ERR_NOMEM, -1);
    }
    memcpy(copy.p, line.p, ulen + 1);
    if (!WLIBCFileLineKeyMatch(copy.p, key)) continue;

    memcpy(copy.p, line.p, ulen + 1);
    char* cursor = copy.p;
    WLIBCStrSep(&cursor, "=");
    char* part = WLIBCStrSep(&cursor, "\n");
    if (part) {
      n = static_cast<size_t>(WLIBCStrTrimSpace(part, nullptr)) + 1;
      value = part;
      copy.Swap(hit);  // keep the value alive while later lines are read
    }
    // In last-occurrence mode an occurrence without a value is skipped.
    if (!(flags & WLIB_KV_LAST_MATCH)) break;
  }
  if (len == -1 && !feof(fp.f)) {
    return WLIB_FAIL(errno == ENOMEM ? WLIB_ERR_NOMEM : WLIB_ERR_OPEN, -1);
  }
  if (!value) {
    return WLIB_FAIL(WLIB_ERR_KEY_NOT_FOUND, 0);
  }
  if (n > static_cast<size_t>(INT_MAX) || (buf && n > size)) {
    return WLIB_FAIL(WLIB_ERR_NOSPACE, -1);
  }
  if (buf) memcpy(buf, value, n);
  return static_cast<int>(n);
}
