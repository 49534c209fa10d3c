// The codec of a root-file-system archive from its first bytes, and a zstd archive's extract size and
// window, as the patch tool and the updater both read them.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wlib/archive.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes ZstdFrame(const std::string& text) {
  Bytes out(ZSTD_compressBound(text.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// A skippable frame: magic (little-endian), the length of what follows (little-endian), the data.
Bytes Skippable(uint32_t magic, const std::string& data) {
  Bytes out;
  for (uint32_t v : {magic, static_cast<uint32_t>(data.size())}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

WLIBC_ARCHIVE_CODEC CodecOf(const Bytes& b) { return WLIBCArchiveCodecOf(b.data(), b.size()); }

TEST(ArchiveCodecTest, TellsTheCodecByTheFirstBytes) {
  const Bytes frame = ZstdFrame("root file system");
  const struct {
    const char* what;
    Bytes head;
    WLIBC_ARCHIVE_CODEC codec;
  } cases[] = {
      {"xz", {0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00}, WLIBC_CODEC_XZ},
      {"zstd frame", frame, WLIBC_CODEC_ZSTD},
      {"skippable frame, lowest magic", Join(Skippable(0x184D2A50, "x"), frame), WLIBC_CODEC_ZSTD},
      {"skippable frame, highest magic", Join(Skippable(0x184D2A5F, ""), frame), WLIBC_CODEC_ZSTD},
      {"skippable frame alone", Skippable(0x184D2A57, "note"), WLIBC_CODEC_ZSTD},
      {"next magic past the skippable range", {0x60, 0x2A, 0x4D, 0x18, 0, 0, 0, 0}, WLIBC_CODEC_UNKNOWN},
      {"magic below the skippable range", {0x4F, 0x2A, 0x4D, 0x18, 0, 0, 0, 0}, WLIBC_CODEC_UNKNOWN},
      {"gzip", {0x1F, 0x8B, 0x08, 0x00}, WLIBC_CODEC_UNKNOWN},
      {"cut zstd magic", {0x28, 0xB5, 0x2F}, WLIBC_CODEC_UNKNOWN},
      {"cut skippable magic", {0x50, 0x2A, 0x4D}, WLIBC_CODEC_UNKNOWN},
      {"empty", {}, WLIBC_CODEC_UNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(CodecOf(c.head), c.codec) << c.what;
}

TEST(ArchiveCodecTest, SkippableFramesAddNothingToTheExtractSize) {
  const std::string text(5000, 'a');
  const Bytes frame = ZstdFrame(text);
  const Bytes stream = Join(Join(Skippable(0x184D2A50, "pzstd's note"), frame), Skippable(0x184D2A5F, "end"));
  EXPECT_EQ(WLIBCZstdContentSize(stream.data(), stream.size()), static_cast<int64_t>(text.size()));
  // A skippable frame cut short is not whole frames.
  const Bytes cut(stream.begin(), stream.begin() + 6);
  EXPECT_EQ(WLIBCZstdContentSize(cut.data(), cut.size()), -1);
}

}  // namespace
