// What a producer's input holds, told by its first bytes, so that build refuses a file given under
// the wrong name before it starts.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "wlib/owners.h"
#include "wlib/proc.h"

/// Up to size bytes of path from offset; fewer at its end, none when it cannot be read.
inline std::string InputBytes(const char* path, off_t offset, size_t size) {
  wlib::Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  std::string bytes(size, '\0');
  ssize_t n = fd.fd < 0 ? -1 : pread(fd.fd, bytes.data(), size, offset);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

enum class BootImageKind { kBzImage, kGzip, kCpio, kOther };

/// A newc cpio archive, the form an initramfs takes.
inline bool IsCpio(const std::string& head) { return head.rfind("070701", 0) == 0 || head.rfind("070702", 0) == 0; }

/// A bzImage (the boot protocol's "HdrS" at 0x202), a gzip stream, a cpio archive, or something else.
inline BootImageKind BootImageKindOf(const char* path) {
  constexpr off_t kHeaderMagic = 0x202;
  const std::string head = InputBytes(path, 0, kHeaderMagic + 4);
  if (head.size() == kHeaderMagic + 4 && head.compare(kHeaderMagic, 4, "HdrS") == 0) return BootImageKind::kBzImage;
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b) {
    return BootImageKind::kGzip;
  }
  return IsCpio(head) ? BootImageKind::kCpio : BootImageKind::kOther;
}

/// Whether the gzip file at path starts, decompressed, with a cpio archive.
inline bool GzipHoldsCpio(const char* path) {
  wlib::Pipe gunzip(WLIBCProcPopen("/bin/gzip", "re", "-dc", path, nullptr));
  char head[6] = {};
  const size_t n = gunzip.f ? fread(head, 1, sizeof head, gunzip.f) : 0;
  // Its status is of no use: closing the pipe early stops it.
  (void)gunzip.Close();
  return IsCpio(std::string(head, n));
}
