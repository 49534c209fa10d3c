/*
 * Takes a small fingerprint of a file: its size, a position and the sum of up to four bytes read
 * there. Devices, FIFOs and empty files get fixed values, and a symbolic link uses its position as
 * the sum. The position argument works both ways: a negative one asks for a random offset, any
 * other must hold the offset plus the file size. The results are written only on success, and the
 * position comes back without the size added.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "wlib/checksum.h"
#include "wlib_internal.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "file_sample_get";
}

namespace {
using wlib::Fd;

struct Sample {
  int64_t size;
  int64_t position;
  int64_t sum;
};

// Fixed samples of the file types that hold no data to read.
bool TypeConstant(mode_t mode, Sample* s) {
  if (S_ISBLK(mode)) {
    *s = {0, 117, 2552};
  } else if (S_ISCHR(mode)) {
    *s = {0, 130, 1814};
  } else if (S_ISFIFO(mode)) {
    *s = {0, 51, 1824};
  } else {
    return false;
  }
  return true;
}

// Moves the position back so that four bytes fit inside a file of `size` bytes when they can.
int64_t AdjustPosition(int64_t pos, int64_t size) {
  // With size 100, position 96 stays, since bytes 96 to 99 exist, while 98 becomes 94. With size
  // 5, position 3 becomes 1.
  if (pos < size - 3) return pos;
  if (pos > 3) return pos - 4;
  return size >= 4 ? size - 4 : 0;
}

int ReadSum(const char* path, int64_t pos, int64_t size, int64_t* sum) {
  Fd f(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return WLIB_ERR_OPEN;
  if (lseek(f.fd, static_cast<off_t>(pos), SEEK_SET) == static_cast<off_t>(-1)) return WLIB_ERR_SEEK;
  unsigned char buf[4] = {0, 0, 0, 0};
  // A file shorter than four bytes leaves the rest of buf zero, which adds nothing to the sum.
  const size_t want = size < 4 ? static_cast<size_t>(size) : 4;
  size_t got = 0;
  while (got < want) {
    ssize_t n = read(f.fd, buf + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the file ended before the wanted bytes, so it fails like a read error.
    if (n <= 0) return WLIB_ERR_SHORT_READ;
    got += static_cast<size_t>(n);
  }
  *sum = buf[0] + buf[1] + buf[2] + buf[3];
  return 0;
}
}  // namespace

int WLIBCFileSampleGet(const char* path, int64_t* position, int64_t* sum, int64_t* size) {
  if (!path) return WLIB_ERR_STAT;
  if (!position || !sum || !size) return WLIB_ERR_BAD_PARAM;
  struct stat st;
  if (lstat(path, &st) != 0) return WLIB_ERR_STAT;

  Sample s;
  if (!TypeConstant(st.st_mode, &s)) {
    const int64_t file_size = st.st_size;
    if (file_size <= 0) {
      s = {0, 0, 2767};
    } else {
      int64_t pos;
      if (*position < 0) {
        // NOLINTNEXTLINE(cert-msc30-c,cert-msc50-cpp): a sample position, not a secret; mkpatch seeds it.
        pos = rand() % file_size;
      } else {
        // With size 100, an incoming 150 means offset 50, while 80 gives -20 and is rejected.
        pos = *position - file_size;
        if (pos < 0) return WLIB_ERR_SAMPLE_FIELD;
      }
      if (S_ISLNK(st.st_mode)) {
        s = {file_size, pos, pos};  // nothing is read through a link
      } else {
        pos = AdjustPosition(pos, file_size);
        int64_t bytes_sum = 0;
        int rc = ReadSum(path, pos, file_size, &bytes_sum);
        if (rc != 0) return rc;
        s = {file_size, pos, bytes_sum};
      }
    }
  }
  *position = s.position;
  *sum = s.sum;
  *size = s.size;
  return 0;
}
