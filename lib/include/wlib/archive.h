// The compression of an archive, told by its first bytes (never by its name), and what a zstd
// archive's first frame asks of the decompressor.
#pragma once
#include <cstddef>
#include <cstdint>

enum WLIBC_ARCHIVE_CODEC { WLIBC_CODEC_UNKNOWN, WLIBC_CODEC_XZ, WLIBC_CODEC_ZSTD };

// The first bytes that WLIBCArchiveCodecOf and WLIBCZstdWindowOf need: a zstd frame header is at most 18.
#define WLIBC_ARCHIVE_HEAD_BYTES 32

// The largest window a zstd archive may ask for (zstd's own default limit for a decoder): 128 MiB.
#define WLIBC_ZSTD_WINDOW_MAX (UINT64_C(1) << 27)

/// The codec of an archive whose first n bytes are head.
WLIBC_ARCHIVE_CODEC WLIBCArchiveCodecOf(const unsigned char* head, size_t n);

/// "xz", "zstd" or "unknown".
const char* WLIBCArchiveCodecName(WLIBC_ARCHIVE_CODEC codec);

/// The uncompressed size of the zstd frames data[0..n) (skippable frames count 0); -1 when a frame does
/// not declare its size or the data is not whole frames.
int64_t WLIBCZstdContentSize(const unsigned char* data, size_t n);

/// The window in bytes that the zstd frame starting at head asks for (0 for a skippable frame); -1
/// when head does not start with a whole, valid zstd frame header.
int64_t WLIBCZstdWindowOf(const unsigned char* head, size_t n);
