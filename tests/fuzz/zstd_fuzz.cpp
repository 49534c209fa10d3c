// The staging's zstd decompression over any archive: it succeeds only when the archive is a run of
// whole frames, and every failure leaves a message.
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "archive_zstd.h"
#include "wlib/owners.h"

namespace {
// Small enough that no input makes the fuzzer allocate much; frames that ask for more are refused.
constexpr uint64_t kWindowMax = uint64_t{1} << 20;

bool WholeFrames(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    size_t n = ZSTD_findFrameCompressedSize(data + at, size - at);
    if (ZSTD_isError(n) || n == 0) return false;
    at += n;
  }
  return size > 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wlib::Fd source(memfd_create("archive", MFD_CLOEXEC));
  wlib::Fd target(memfd_create("tar", MFD_CLOEXEC));
  wlib::Fd errors(memfd_create("errors", MFD_CLOEXEC));
  if (source.fd < 0 || target.fd < 0 || errors.fd < 0) abort();
  if (!wlib::WriteAll(source.fd, reinterpret_cast<const char*>(data), size) || lseek(source.fd, 0, SEEK_SET) != 0) {
    abort();
  }
  int rc = UPDTZstdDecompress(source.fd, target.fd, errors.fd, kWindowMax);
  off_t said = lseek(errors.fd, 0, SEEK_END);
  if (rc == 0 && (said != 0 || !WholeFrames(data, size))) abort();
  if (rc != 0 && said <= 0) abort();
  return 0;
}
