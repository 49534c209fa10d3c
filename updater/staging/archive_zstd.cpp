/*
 * Streams zstd frames from one descriptor to another through two fixed buffers, so an archive of
 * any length needs no more memory than its window allows. The first loop feeds the decoder until
 * the source ends, and the second drains what the decoder still holds. The decoder's last return
 * value links them: zero means the last frame ended whole. A failure leaves what was already
 * written in target.
 */
#include "archive_zstd.h"

#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "wlib/owners.h"

namespace {
struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

int Fail(int errors, const char* what, const char* detail) {
  dprintf(errors, "zstd: hda1.tgz: %s: %s\n", what, detail);
  return 1;
}

// Rounds the limit down to a power of two, because the decoder takes its bound as an exponent: for
// 100 MiB, 2^26 fits and 2^27 does not, so the result is 26.
int WindowLog(uint64_t window_max) {
  int log = 10;  // zstd's smallest window
  while (log < 31 && (uint64_t{1} << (log + 1)) <= window_max) ++log;
  return log;
}
}  // namespace

int UPDTZstdDecompress(int source, int target, int errors, uint64_t window_max) {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return Fail(errors, "cannot start the decompression", strerror(ENOMEM));
  size_t rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, WindowLog(window_max));
  if (ZSTD_isError(rc)) return Fail(errors, "cannot bound the window", ZSTD_getErrorName(rc));
  std::vector<char> in(ZSTD_DStreamInSize());
  std::vector<char> out(ZSTD_DStreamOutSize());
  // 0 once a frame has ended and no other has begun: input that stops elsewhere is truncated.
  size_t pending = 0;
  bool any = false;
  for (;;) {
    ssize_t n = read(source, in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errors, "read error", strerror(errno));
    if (n == 0) break;
    any = true;
    ZSTD_inBuffer input{in.data(), static_cast<size_t>(n), 0};
    // A chunk may expand beyond the output buffer or hold several frames, so decoding repeats
    // until the chunk is used up.
    while (input.pos < input.size) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      pending = ZSTD_decompressStream(dctx.get(), &output, &input);
      if (ZSTD_isError(pending)) return Fail(errors, "corrupt or unsupported data", ZSTD_getErrorName(pending));
      if (output.pos > 0 && !wlib::WriteAll(target, out.data(), output.pos)) {
        return Fail(errors, "write error", strerror(errno));
      }
    }
  }
  if (!any) return Fail(errors, "corrupt or unsupported data", "the archive is empty");
  // The last frame may still hold output that the decoder did not flush: drain it.
  while (pending != 0) {
    ZSTD_inBuffer input{nullptr, 0, 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    pending = ZSTD_decompressStream(dctx.get(), &output, &input);
    if (ZSTD_isError(pending)) return Fail(errors, "corrupt or unsupported data", ZSTD_getErrorName(pending));
    // With no input left, a call that yields nothing can never complete the frame; without this
    // exit the loop would not end.
    if (output.pos == 0 && pending != 0) return Fail(errors, "unexpected end of input", "the last frame is cut short");
    if (output.pos > 0 && !wlib::WriteAll(target, out.data(), output.pos)) {
      return Fail(errors, "write error", strerror(errno));
    }
  }
  return 0;
}
