#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "wlib/error.h"
#include "wlib/keyvalue.h"

namespace {
constexpr const char kWlibModule[] = "file_get_key_value";

struct FileCloser {
  void operator()(FILE* fp) const { fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A growable heap buffer as getline() manages it.
struct HeapBuf {
  char* p = nullptr;
  size_t cap = 0;
  HeapBuf() = default;
  HeapBuf(const HeapBuf&) = delete;
  HeapBuf& operator=(const HeapBuf&) = delete;
  ~HeapBuf() { free(p); }
  bool Reserve(size_t n) {
    if (n <= cap) return true;
    char* q = static_cast<char*>(realloc(p, n));
    if (!q) return false;
    p = q;
    cap = n;
    return true;
  }
};

void Swap(HeapBuf& a, HeapBuf& b) {
  char* p = a.p;
  size_t cap = a.cap;
  a.p = b.p;
  a.cap = b.cap;
  b.p = p;
  b.cap = cap;
}
}  // namespace

int WLIBCFileGetKeyValue(const char* path, const char* key, char* buf, size_t size, int flags) {
  if (flags < 0 || !path || !key || (!buf && size != 0)) {
    WLIB_ERROR(WLIB_ERR_BAD_PARAM);
    return -1;
  }
  FilePtr fp(fopen(path, "re"));
  if (!fp) {
    WLIB_ERROR(WLIB_ERR_OPEN);
    return -1;
  }
  struct stat st;
  if (fstat(fileno(fp.get()), &st) != 0 || S_ISDIR(st.st_mode)) {
    WLIB_ERROR(WLIB_ERR_OPEN);
    return -1;
  }

  HeapBuf line;  // as read
  HeapBuf copy;  // cut by the matcher
  HeapBuf hit;   // copy of the occurrence whose value counts
  const char* value = nullptr;
  size_t n = 0;
  ssize_t len;
  while ((len = getline(&line.p, &line.cap, fp.get())) != -1) {
    size_t ulen = static_cast<size_t>(len);
    if (!copy.Reserve(ulen + 1)) {
      WLIB_ERROR(WLIB_ERR_NOMEM);
      return -1;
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
      Swap(copy, hit);  // keep the value alive while later lines are read
    }
    // In last-occurrence mode an occurrence without a value is skipped.
    if (!(flags & WLIB_KV_LAST_MATCH)) break;
  }
  if (len == -1 && !feof(fp.get())) {
    WLIB_ERROR(errno == ENOMEM ? WLIB_ERR_NOMEM : WLIB_ERR_OPEN);
    return -1;
  }
  if (!value) {
    WLIB_ERROR(WLIB_ERR_KEY_NOT_FOUND);
    return 0;
  }
  if (n > static_cast<size_t>(INT_MAX) || (buf && n > size)) {
    WLIB_ERROR(WLIB_ERR_NOSPACE);
    return -1;
  }
  if (buf) memcpy(buf, value, n);
  return static_cast<int>(n);
}
