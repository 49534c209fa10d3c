#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wlib/error.h"
#include "wlib/keyvalue.h"
#include "wlib_internal.h"

namespace {
constexpr const char kWlibModule[] = "file_set_key_value";
constexpr const char kDefaultFormat[] = "%s=%s\n";

using wlib::File;
using wlib::HeapBuf;
using wlib::StreamFromFd;

// Removes the named file when the owner goes out of scope, unless released.
struct Unlinker {
  const char* path = nullptr;
  Unlinker() = default;
  Unlinker(const Unlinker&) = delete;
  Unlinker& operator=(const Unlinker&) = delete;
  ~Unlinker() {
    if (path) unlink(path);
  }
};

// A write stream on fd, a file just created at path, whose name `created` removes again unless the
// caller keeps the file. Null (fd closed) when there is no file or no stream.
FILE* AdoptCreated(int fd, const char* path, Unlinker* created) {
  if (fd < 0) return nullptr;
  created->path = path;
  return StreamFromFd(fd, "w");
}

// Length of the key text as it stands in a matching line: everything before the '=' that ends the
// key part (leading '=' characters stay, so the rewritten line still carries the key). A line without
// that '=' gives its whole text without the line feed, so the new line holds the key alone.
size_t KeyTextLength(const char* line) {
  const char* p = line;
  while (*p == '=') ++p;
  const char* eq = strchr(p, '=');
  if (eq) return static_cast<size_t>(eq - line);
  size_t len = strlen(line);
  if (len > 0 && line[len - 1] == '\n') --len;
  return len;
}

// The file does not exist yet: create it with the one line. O_EXCL and O_NOFOLLOW keep a link
// planted at the name from being followed.
int CreateWithLine(const char* path, const char* key, const char* value, const char* fmt) {
  Unlinker created;
  File out(AdoptCreated(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666), path, &created));
  if (!out.f) {
    return WLIB_FAIL(WLIB_ERR_OPEN, -1);
  }
  bool ok = fprintf(out.f, fmt, key, value) >= 0 && fflush(out.f) == 0 && fsync(fileno(out.f)) == 0;
  if (out.Close() != 0) ok = false;
  if (!ok) {
    // A cut line would read back as a wrong value; leave no file rather than a partial one.
    return WLIB_FAIL(WLIB_ERR_WRITE, -1);
  }
  created.path = nullptr;
  return 1;
}

// Copies in to out, replacing the key's first line by the formatted one and dropping later ones.
// Appends the line when the key is absent. Returns 0, or the error code.
int CopyReplacing(FILE* in, FILE* out, const char* key, const char* value, const char* fmt) {
  HeapBuf line;
  HeapBuf copy;
  bool replaced = false;
  bool empty = true;
  char last = '\0';
  ssize_t len;
  while ((len = getline(&line.p, &line.cap, in)) != -1) {
    size_t ulen = static_cast<size_t>(len);
    empty = false;
    last = line.p[ulen - 1];
    if (!copy.Reserve(ulen + 1)) return WLIB_ERR_NOMEM;
    memcpy(copy.p, line.p, ulen + 1);
    if (!WLIBCFileLineKeyMatch(copy.p, key)) {
      if (fwrite(line.p, 1, ulen, out) != ulen) return WLIB_ERR_WRITE;
      continue;
    }
    if (replaced) continue;
    replaced = true;
    line.p[KeyTextLength(line.p)] = '\0';
    if (fprintf(out, fmt, line.p, value) < 0) return WLIB_ERR_WRITE;
  }
  if (!feof(in)) return WLIB_ERR_WRITE;  // the read stopped before the end
  if (!replaced) {
    if (!empty && last != '\n' && fputc('\n', out) == EOF) return WLIB_ERR_WRITE;
    if (fprintf(out, fmt, key, value) < 0) return WLIB_ERR_WRITE;
  }
  return 0;
}
}  // namespace

int WLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* fmt) {
  if (!path || !key || !value) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, -1);
  }
  if (!fmt) fmt = kDefaultFormat;

  // A symbolic link at the path is refused: the rewrite must not follow it to another file. O_NONBLOCK
  // keeps a FIFO planted at the path from stalling the open; it is refused below with the other
  // files that are not regular.
  int rfd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (rfd < 0) {
    if (errno == ENOENT) return CreateWithLine(path, key, value, fmt);
    return WLIB_FAIL(WLIB_ERR_OPEN, -1);
  }
  File in(StreamFromFd(rfd, "r"));
  if (!in.f) {
    return WLIB_FAIL(WLIB_ERR_OPEN, -1);
  }
  struct stat st;
  if (fstat(rfd, &st) != 0) {
    return WLIB_FAIL(WLIB_ERR_STAT, -1);
  }
  if (!S_ISREG(st.st_mode)) {
    return WLIB_FAIL(WLIB_ERR_OPEN, -1);
  }

  char tmp_path[4096];
  int n = snprintf(tmp_path, sizeof tmp_path, "%s.XXXXXX", path);
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmp_path) {
    return WLIB_FAIL(WLIB_ERR_OPEN, -1);
  }
  Unlinker tmp;
  File out(AdoptCreated(mkostemp(tmp_path, O_CLOEXEC), tmp_path, &tmp));
  if (!out.f) {
    return WLIB_FAIL(WLIB_ERR_OPEN, -1);
  }
  const int tfd = fileno(out.f);

  int code = CopyReplacing(in.f, out.f, key, value, fmt);
  if (code != 0) {
    return WLIB_FAIL(code, -1);
  }
  if (fflush(out.f) != 0 || fsync(tfd) != 0 || fchown(tfd, st.st_uid, st.st_gid) != 0 ||
      fchmod(tfd, st.st_mode & 07777) != 0) {
    return WLIB_FAIL(WLIB_ERR_WRITE, -1);
  }
  if (out.Close() != 0) {
    return WLIB_FAIL(WLIB_ERR_WRITE, -1);
  }
  if (rename(tmp_path, path) != 0) {
    return WLIB_FAIL(WLIB_ERR_RENAME, -1);
  }
  tmp.path = nullptr;
  return 1;
}
