// What a producer's input holds, told by its first bytes, so that build refuses a file given under
// the wrong name before it starts: the kernel and ramdisk images and the updater program.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

/// Up to size bytes of path from offset; fewer at its end, none when it cannot be read.
std::string InputBytes(const char* path, off_t offset, size_t size);

enum class BootImageKind { kBzImage, kGzip, kCpio, kOther };

/// A bzImage (the boot protocol's "HdrS" at 0x202), a gzip stream, a cpio archive, or something else.
BootImageKind BootImageKindOf(const char* path);

/// Whether the gzip file at path starts, decompressed, with a cpio archive.
bool GzipHoldsCpio(const char* path);

/// Why the file at path cannot be a unit's updater, a static x86-64 program with an execute bit; "" when
/// it can be. allow_dynamic: a dynamically linked one (a development build) passes, with *dynamic set.
std::string UpdaterProblem(const char* path, bool allow_dynamic, bool* dynamic);
