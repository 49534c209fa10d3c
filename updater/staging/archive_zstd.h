// Decompression of a zstd archive, in the child that the staging starts for it.
#pragma once
#include <cstdint>

/// Decompresses the zstd frames read from source (from its current offset to its end) into target,
/// refusing any frame whose window is larger than window_max bytes. A message for each failure goes
/// to errors. 0 when every frame was whole and written, 1 otherwise.
int UPDTZstdDecompress(int source, int target, int errors, uint64_t window_max);
