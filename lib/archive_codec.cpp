// ZSTD_getFrameHeader is in the part of the interface that a static link may use.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>

#include "wlib/archive.h"

namespace {
constexpr unsigned char kXzMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr unsigned char kZstdMagic[] = {0x28, 0xB5, 0x2F, 0xFD};  // 0xFD2FB528, little-endian

// 0x184D2A50..0x184D2A5F, little-endian: a skippable frame, which zstd streams may open with (pzstd
// writes one) and which libzstd passes over.
bool IsSkippableMagic(const unsigned char* head, size_t n) {
  return n >= 4 && (head[0] & 0xF0) == 0x50 && head[1] == 0x2A && head[2] == 0x4D && head[3] == 0x18;
}
}  // namespace

WLIBC_ARCHIVE_CODEC WLIBCArchiveCodecOf(const unsigned char* head, size_t n) {
  if (n >= sizeof kXzMagic && memcmp(head, kXzMagic, sizeof kXzMagic) == 0) return WLIBC_CODEC_XZ;
  if (n >= sizeof kZstdMagic && memcmp(head, kZstdMagic, sizeof kZstdMagic) == 0) return WLIBC_CODEC_ZSTD;
  if (IsSkippableMagic(head, n)) return WLIBC_CODEC_ZSTD;
  return WLIBC_CODEC_UNKNOWN;
}

const char* WLIBCArchiveCodecName(WLIBC_ARCHIVE_CODEC codec) {
  switch (codec) {
    case WLIBC_CODEC_XZ: return "xz";
    case WLIBC_CODEC_ZSTD: return "zstd";
    default: return "unknown";
  }
}

// Walks the frames one after another and adds up their stated sizes: frames of 100 and 50 bytes
// give 150.
int64_t WLIBCZstdContentSize(const unsigned char* data, size_t n) {
  int64_t total = 0;
  for (size_t at = 0; at < n;) {
    size_t frame = ZSTD_findFrameCompressedSize(data + at, n - at);
    // A truncated frame is an error here, and a length of 0 would keep the loop in place forever.
    if (ZSTD_isError(frame) || frame == 0) return -1;
    unsigned long long size = ZSTD_getFrameContentSize(data + at, n - at);
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, data + at, n - at) == 0 && header.frameType == ZSTD_skippableFrame) size = 0;
    // Both constants are the highest unsigned values; cast to int64_t they would lower the total.
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return -1;
    total += static_cast<int64_t>(size);
    at += frame;
  }
  return n > 0 ? total : -1;
}

int64_t WLIBCZstdWindowOf(const unsigned char* head, size_t n) {
  ZSTD_frameHeader header;
  // Nonzero is either an error or the number of bytes needed, so a head that is too short also
  // gives -1.
  if (ZSTD_getFrameHeader(&header, head, n) != 0) return -1;
  if (header.frameType == ZSTD_skippableFrame) return 0;
  return static_cast<int64_t>(header.windowSize);
}
