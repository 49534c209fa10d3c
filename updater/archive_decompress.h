// Decompression of the root-file-system archive in a child process, with progress `C` 0..70.
#pragma once
#include <cstdint>

/// Runs "xz -cd source" into target in a child and waits for it, writing progress C once a second
/// (none when extract_kib is 0 or less). 0 when the child ended with status 0, -1 otherwise.
int UPDTDecompressArchive(const char* source, const char* target, int64_t extract_kib);

/// The progress value for target_bytes written of extract_kib: 0.7 x the percentage, truncated.
int UPDTDecompressProgress(int64_t target_bytes, int64_t extract_kib);
