#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wlib/error.h"
#include "wlib/fs.h"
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

struct Rewrite {
  FILE* in;
  const char* key;
  const char* value;
  const char* fmt;
  int code;  // why the copy failed, 0 when it was not the copy
};

bool WriteRewritten(int fd, void* context) {
  auto* rewrite = static_cast<Rewrite*>(context);
  File out(StreamFromFd(dup(fd), "w"));
  if (!out.f) return false;
  rewrite->code = CopyReplacing(rewrite->in, out.f, rewrite->key, rewrite->value, rewrite->fmt);
  if (rewrite->code == 0 && fflush(out.f) != 0) rewrite->code = WLIB_ERR_WRITE;
  if (out.Close() != 0 && rewrite->code == 0) rewrite->code = WLIB_ERR_WRITE;
  return rewrite->code == 0;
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

  // The rewrite takes the file's owner and mode, in a fresh temporary beside it: the file's directory
  // may be one that others write.
  Rewrite rewrite{in.f, key, value, fmt, 0};
  WLIB_FILE_REPLACE how = WLIBCFileReplaceHow(st.st_mode & 07777);
  how.uid = st.st_uid;
  how.gid = st.st_gid;
  how.fresh_name = 1;
  how.dir_flush_optional = 1;
  switch (WLIBCFileReplacePath(path, &how, WriteRewritten, &rewrite)) {
    case WLIB_REPLACE_DONE:
    case WLIB_REPLACE_DIR_FLUSH: break;
    case WLIB_REPLACE_CREATE: return WLIB_FAIL(WLIB_ERR_OPEN, -1);
    case WLIB_REPLACE_WRITE: return WLIB_FAIL(rewrite.code != 0 ? rewrite.code : WLIB_ERR_WRITE, -1);
    case WLIB_REPLACE_RENAME: return WLIB_FAIL(WLIB_ERR_RENAME, -1);
  }
  return 1;
}
